// The bare relay: what the machine allows. It only receives and sends, with no window, no log
// and no NUL of its own: each read goes, as it came, to every other client. What a socket
// cannot take at once waits for it, so that it is as correct as the servers it is compared to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

struct Peer {
    int fd;
    std::string pending;
};

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    int port = argc > 1 ? atoi(argv[1]) : 7777;
    int listener = socket(AF_INET, SOCK_STREAM, 0), on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (sockaddr*)&addr, sizeof addr) != 0 || listen(listener, SOMAXCONN) != 0)
        return 1;
    std::vector<Peer> peers;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (Peer& p : peers)
            fds.push_back({p.fd, (short)(POLLIN | (p.pending.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int fd = accept(listener, NULL, NULL);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, O_NONBLOCK);
                peers.push_back({fd, ""});
            }
        }
        for (size_t i = 1; i < fds.size(); i++) {
            Peer& peer = peers[i - 1];
            if ((fds[i].revents & POLLOUT) && !peer.pending.empty()) {
                ssize_t sent = send(peer.fd, peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
                if (sent > 0)
                    peer.pending.erase(0, sent);
            }
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = recv(peer.fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                close(peer.fd);
                peer.fd = -1;
                continue;
            }
            for (Peer& other : peers) {
                if (&other == &peer || other.fd < 0)
                    continue;
                ssize_t sent = other.pending.empty() ? send(other.fd, buffer.data(), got, MSG_NOSIGNAL) : 0;
                if (sent < got)
                    other.pending.append(buffer.data() + (sent > 0 ? sent : 0), got - (sent > 0 ? sent : 0));
            }
        }
        std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
    }
}
