// A platform theme plug-in as any user can build one, under the key "mine" (see UserPlatformPlugin).

#include "tests/app/plugin/Mark.h"

#include <QObject>
#include <QtPlugin>

namespace {
[[gnu::constructor]] void loaded() { userplugin::leaveMark(); }
}  // namespace

class UserThemePlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1" FILE "mine.json")
};

#include "UserThemePlugin.moc"
