#pragma once
// UpdaterWindow: the update framework's own windows (platform::UpdaterUserDriver), on the
// platform's alerts: an offered update, "up to date" and a check's error, each with one "OK".
// Nothing is downloaded or installed from here: the window only tells what the feed offers.
//
// Main thread only; each call returns when the user has dismissed the window.

#include "platform/SoftwareUpdater.h"

class UpdaterWindow : public platform::UpdaterUserDriver {
public:
    void showUpdateFound(const platform::UpdateItem& item, const std::string& hostName,
                         const std::string& hostVersion) override;
    void showUpToDate(const std::string& hostName, const std::string& hostVersion) override;
    void showUpdaterError(const std::string& message) override;
};
