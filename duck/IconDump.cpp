// The icon dump: every frame of the duck as PNG files, for looking at the drawings outside the menu
// bar. It runs before the application object exists, so the light colours apply.

#include "duck/IconRenderer.h"

#include "platform/Files.h"
#include "platform/Log.h"

#include <QBuffer>
#include <QByteArray>
#include <QPainter>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace IconRenderer {
namespace {

struct Variant {
    const char* name;
    bool offColours;
    std::function<void(QPainter&)> draw;
};

const std::vector<Variant>& variants() {
    static const std::vector<Variant> list{
        {"on", false, [](QPainter& p) { drawOn(p); }},
        {"off", true, [](QPainter& p) { drawOff(p); }},
        {"walk-L", false, [](QPainter& p) { drawWalk(p, WalkPhase::leftForward); }},
        {"walk-R", false, [](QPainter& p) { drawWalk(p, WalkPhase::rightForward); }},
        {"blink", false, [](QPainter& p) { drawDuck(p, 1, 1, DuckEyes::blink); }},
        {"zzz0", true, [](QPainter& p) { drawDuck(p, offDx, offDy, DuckEyes::closed); drawZzz(p, 0); }},
        {"zzz1", true, [](QPainter& p) { drawDuck(p, offDx, offDy, DuckEyes::closed); drawZzz(p, 1); }},
        {"zzz2", true, [](QPainter& p) { drawDuck(p, offDx, offDy, DuckEyes::closed); drawZzz(p, 2); }},
        {"tween", false, [](QPainter& p) { drawDuck(p, 1.55, 0.81, DuckEyes::closed); }},
    };
    return list;
}

// The folder may be shared with other users (it is under /tmp), so it is opened without following a
// link and must be ours; every file is then written relative to this descriptor.
int openOwnFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            struct stat st{};
            if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                platform::logLine("[IconDump] refusing " + folder + ": it is a symbolic link");
        }
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        platform::logLine("[IconDump] refusing " + folder + ": it belongs to another user");
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// A new file under a temporary name, renamed over `name`: rename replaces whatever entry has that
// name (a planted link included) instead of writing through it, and a reader never sees half a file.
bool writeFileAt(int dirFd, const std::string& name, const QByteArray& bytes) {
    const std::string temp = "." + name + "." + std::to_string(::getpid()) + ".tmp";
    ::unlinkat(dirFd, temp.c_str(), 0);  // a leftover of a crashed dump of this same process id
    int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = writeAll(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        return false;
    }
    return true;
}

QByteArray encodePng(const QImage& image) {
    QByteArray png;
    if (image.isNull()) return png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) png.clear();
    return png;
}

}  // namespace

void dumpToFolder(const std::string& folder) {
    // The folder usually exists from an earlier dump; missing parents are made first. A failure of
    // either shows when the folder is opened, which also refuses a link or another user's folder.
    try {
        platform::Files::createDirectories(platform::Files::dirName(folder), 0755);
    } catch (const std::exception&) {
        // Nothing to add: the open below fails and the dump writes nothing.
    }
    ::mkdir(folder.c_str(), 0755);
    int dirFd = openOwnFolder(folder);
    if (dirFd < 0) return;
    for (const Variant& v : variants()) {
        for (int scale : {1, 4}) {
            const int px = static_cast<int>(canvasPx) * scale;
            DuckImage image(QSizeF(canvasPx, canvasPx), false, [&v](QPainter* p) {
                if (!p) return false;
                renderingOffState = v.offColours;
                v.draw(*p);
                renderingOffState = false;
                return true;
            });
            const QByteArray png = encodePng(image.render(scale));
            if (png.isEmpty()) continue;
            const std::string name = "duck-" + std::string(v.name) + "-" + std::to_string(px) + ".png";
            if (!writeFileAt(dirFd, name, png)) continue;
            platform::logLine("[IconDump] wrote " + folder + "/" + name);
        }
    }
    ::close(dirFd);
}

void dumpToDisk() { dumpToFolder(dumpFolder); }

}  // namespace IconRenderer
