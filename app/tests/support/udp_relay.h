// A UDP relay on 127.0.0.1 between a participant and a host, as an address translation or a
// relay on the way puts one: the participant writes to its front socket, the host sees every
// datagram come from its back socket, a port of its own. With `flip_at` >= 0 it changes the byte
// at that place of every datagram on its way back to the participant.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

struct UdpRelay {
    int front = -1, back = -1;
    uint16_t front_port = 0, back_port = 0;
    int flip_at = -1;
    sockaddr_in host = {}, client = {};
    std::atomic<bool> stop{false};
    std::atomic<int> forwarded{0};
    std::thread th;

    // Binds both sockets on 127.0.0.1 and forwards to the host's port until destroyed.
    void start(uint16_t host_port)
    {
        front = bound_socket(&front_port);
        back = bound_socket(&back_port);
        host.sin_family = AF_INET;
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        host.sin_port = htons(host_port);
        th = std::thread([this] {
            uint8_t buf[8192];
            while (!stop) {
                pollfd p[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
                if (poll(p, 2, 20) <= 0) continue;
                if (p[0].revents & POLLIN) {
                    socklen_t l = sizeof client;
                    ssize_t n = recvfrom(front, buf, sizeof buf, 0, (sockaddr*)&client, &l);
                    if (n > 0) sendto(back, buf, (size_t)n, 0, (sockaddr*)&host, sizeof host);
                    forwarded++;
                }
                if (p[1].revents & POLLIN) {
                    ssize_t n = recvfrom(back, buf, sizeof buf, 0, nullptr, nullptr);
                    if (flip_at >= 0 && n > flip_at) buf[flip_at] ^= 0x01;
                    if (n > 0) sendto(front, buf, (size_t)n, 0, (sockaddr*)&client, sizeof client);
                    forwarded++;
                }
            }
        });
    }
    ~UdpRelay()
    {
        stop = true;
        if (th.joinable()) th.join();
        if (front >= 0) close(front);
        if (back >= 0) close(back);
    }

private:
    static int bound_socket(uint16_t* out_port)
    {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, (sockaddr*)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, (sockaddr*)&a, &len);
        *out_port = ntohs(a.sin_port);
        return s;
    }
};
