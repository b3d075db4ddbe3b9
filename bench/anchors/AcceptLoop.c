/* The anchor of the daemon's memory figure: the least a program can be that does the daemon's job
 * on a Unix socket (bind, listen, accept one client at a time, read one request, answer, close),
 * in plain C with nothing but the C library. Its argument is the socket's path. */
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2 || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return 2;
    signal(SIGPIPE, SIG_IGN);
    unlink(argv[1]);
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    if (server < 0) return 1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, argv[1]);
    if (bind(server, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
    chmod(argv[1], 0777);
    listen(server, 8);
    for (;;) {
        int client = accept(server, 0, 0);
        if (client < 0) continue;
        char request[64] = {0};
        if (recv(client, request, sizeof request - 1, 0) > 0) send(client, "ok\n", 3, 0);
        close(client);
    }
}
