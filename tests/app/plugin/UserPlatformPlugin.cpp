// A platform plug-in as any user can build one, under the key "mine": Qt loads it by its metadata,
// and its code runs from the load on (Mark.h), before Qt would find it is no platform at all.

#include "tests/app/plugin/Mark.h"

#include <QObject>
#include <QtPlugin>

namespace {
[[gnu::constructor]] void loaded() { userplugin::leaveMark(); }
}  // namespace

class UserPlatformPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "mine.json")
};

#include "UserPlatformPlugin.moc"
