/* The anchor of the application's watching cost (AppCostBench): the least a program can do each
 * second to follow sessions as the application does, in plain C with nothing but the C library.
 * Once a second it lists the receipts folder, stats every receipt and reads the one whose size or
 * date changed, and stats every transcript and reads the bytes it grew by (all of it again when
 * it shrank or was replaced). Arguments: the receipts folder, then the transcripts. Runs until it
 * is killed. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct seen {
    char path[4096];
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
};

static char buffer[256 * 1024];

/* Reads `path` from `from` to its end. */
static void readFrom(const char* path, off_t from) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, from)) > 0) from += n;
    close(fd);
}

/* Stats `s->path`; reads what is new: the bytes past the old size for a grown transcript
 * (`appends`), the whole file for anything else that changed. */
static void follow(struct seen* s, int appends) {
    struct stat st;
    if (stat(s->path, &st) != 0) return;
    const int same = st.st_dev == s->dev && st.st_ino == s->ino;
    const int changed = !same || st.st_size != s->size || st.st_mtim.tv_sec != s->mtime.tv_sec ||
                        st.st_mtim.tv_nsec != s->mtime.tv_nsec;
    if (changed) readFrom(s->path, appends && same && st.st_size >= s->size ? s->size : 0);
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->size = st.st_size;
    s->mtime = st.st_mtim;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int transcripts = argc - 2;
    struct seen* files = calloc((size_t)transcripts + 1, sizeof *files);
    enum { maxReceipts = 1024 };
    struct seen* receipts = calloc(maxReceipts, sizeof *receipts);
    if (!files || !receipts) return 1;
    for (int i = 0; i < transcripts; ++i) snprintf(files[i].path, sizeof files[i].path, "%s", argv[i + 2]);
    for (;;) {
        DIR* folder = opendir(argv[1]);
        int n = 0;
        for (struct dirent* e; folder && (e = readdir(folder)) && n < maxReceipts;) {
            if (e->d_name[0] == '.') continue;
            char path[4096];
            snprintf(path, sizeof path, "%s/%s", argv[1], e->d_name);
            /* The receipts keep their order between listings; a new name starts unseen. */
            if (strcmp(receipts[n].path, path) != 0) {
                memset(&receipts[n], 0, sizeof receipts[n]);
                snprintf(receipts[n].path, sizeof receipts[n].path, "%s", path);
            }
            follow(&receipts[n++], 0);
        }
        if (folder) closedir(folder);
        for (int i = 0; i < transcripts; ++i) follow(&files[i], 1);
        sleep(1);
    }
}
