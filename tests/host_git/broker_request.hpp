// The Windows side of tests/host_git/broker.py: one request over loopback
// TCP to the port in QEV_HOST_GIT_PORT, and its answer.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace qev::host {

struct BrokerAnswer {
    std::string out;
    std::string err;
    // Starts as a failure, so an answer that was never filled in does not read as success.
    std::int32_t code = 1;
};

namespace detail {

// One recv may deliver less than asked, say 4 of 10 bytes, so the loop asks again for the other 6.
// Zero means the peer closed and a negative value an error; both throw, so a normal return means
// all bytes arrived.
inline void recv_exact(SOCKET peer, char* into, std::size_t size) {
    while (size > 0) {
        int got = recv(peer, into, static_cast<int>(size), 0);
        if (got <= 0) throw std::runtime_error("the broker went away");
        into += got;
        size -= static_cast<std::size_t>(got);
    }
}

// A block is a 4-byte length in this machine's byte order, then that many bytes. A length of 0
// gives an empty string without another recv.
inline std::string recv_block(SOCKET peer) {
    std::uint32_t size = 0;
    recv_exact(peer, reinterpret_cast<char*>(&size), sizeof size);
    std::string data(size, '\0');
    recv_exact(peer, data.data(), size);
    return data;
}

struct Socket {
    SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Socket() = default;
    // Copying is ruled out because both destructors would close the same handle.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (handle != INVALID_SOCKET) closesocket(handle);
    }
};

}  // namespace detail

// The fields go as NUL-terminated texts; the first names the request.
inline BrokerAnswer ask_broker(const std::vector<std::string>& fields) {
    const char* port = std::getenv("QEV_HOST_GIT_PORT");
    if (!port) throw std::runtime_error("QEV_HOST_GIT_PORT is not set");
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("no sockets");
    std::string request;
    for (const std::string& field : fields) request += field + '\0';
    // Must come after WSAStartup, since its initializer already calls socket(). The destructor
    // closes it on each throw below.
    detail::Socket peer;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (peer.handle == INVALID_SOCKET ||
        connect(peer.handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot reach the broker");
    }
    std::uint32_t size = static_cast<std::uint32_t>(request.size());
    // The length counts the fields with their NULs but not its own 4 bytes.
    std::string message(reinterpret_cast<char*>(&size), sizeof size);
    message += request;
    if (send(peer.handle, message.data(), static_cast<int>(message.size()), 0) != static_cast<int>(message.size())) {
        throw std::runtime_error("cannot send the request");
    }
    BrokerAnswer answer;
    // The reads must follow the order on the wire: output, error text, exit code.
    answer.out = detail::recv_block(peer.handle);
    answer.err = detail::recv_block(peer.handle);
    detail::recv_exact(peer.handle, reinterpret_cast<char*>(&answer.code), sizeof answer.code);
    return answer;
}

}  // namespace qev::host
