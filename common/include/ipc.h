// Loopback JSON messaging with the VPN daemon: a UDP server (with an optional
// TCP companion) that hands every received message to a handler, and UDP and
// TCP clients that send one message to the daemon and may wait for its reply.
//
// Results are SDK error codes: 0 success, 9 socket create failed, 11 no reply
// or receive failure, 13 bind failed, 15 send failed, 16 connect failed,
// 23 message too long for one datagram.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "osal_types.h"

// The agent's logging switch: these classes log only while it is non-zero.
extern int g_print_log;

namespace VIZAvozuvov::IPC {

// The daemon's port when no port file says otherwise (UDP and TCP alike).
inline constexpr unsigned short kDefaultDaemonPort = 55432;

// Port file kinds.
inline constexpr int kPortKindUdp = 0;
inline constexpr int kPortKindTcp = 1;

// Largest text one message carries: the IPv4 UDP payload limit (65,535 minus
// the 8-byte UDP and 20-byte IP headers). Receive buffers stay 65,535 bytes.
inline constexpr size_t kMaxDatagramLen = 65507;
inline constexpr size_t kReceiveBufferLen = 65535;

// The TCP port file for kind 1, else the UDP port file (state folder).
std::string GetBindPortFilePath(int kind);
// Writes "%u" of `port` into the kind's port file. Always 0 (failures are logged).
int SaveBindPort(unsigned short port, int kind);
// Reads the kind's port file; a missing, empty or 0 file gives 55432. Always 0.
int GetBindPort(unsigned short* port, int kind);
// 0 once `fd` is readable within `secs` seconds, else 1.
int WaitDataReady(int fd, unsigned secs);

// A message of the daemon's form with no members but the action:
// {"data": {"action": action}, "error": 0, "message": message} in jsoncpp's
// styled layout (indented, members in key order, a line break at the end);
// empty when it cannot be built.
std::string WriteActionMessage(int action, const char* message);
// The same with a status for the daemon:
// {"data": {"action": action, "site": {"status": status}}, "error": 0, "message": message}.
std::string WriteSiteStatusMessage(int action, int status, const char* message);

class IMsgHandler {
  public:
    // `msg` is NUL-terminated. A result of 2 ends the receiving loop.
    virtual int OnIpcMsg(const char* msg) = 0;

  protected:
    ~IMsgHandler() = default;
};

namespace detail {

// The receiving thread of a server and the socket it waits on.
//
// Stopping wakes the thread with shutdown(): on Linux close() leaves a thread
// blocked in recvfrom or accept asleep. The socket is closed by whichever of
// the stopper and the thread comes last, so the thread never waits on a closed
// (and possibly reused) descriptor number. Destroying the receiver waits for a
// thread that is still running, because that thread reads its server.
class Receiver {
  public:
    Receiver();
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Starts `fn(arg)` receiving on `fd`; 0, or 1 when the thread cannot start.
    int Start(int (*fn)(void*), void* arg, int fd);
    // The descriptor the running thread receives on.
    int fd() const { return fd_; }
    // Wakes the thread, joins it (`join`, unless called on it) or detaches it,
    // and closes `fd` now, or leaves it to the thread while that still
    // receives on it. Pass -1 to close nothing.
    void Stop(int fd, bool join);
    // thrd_join on the thread; 0, or 2 when there is none.
    int Join();
    bool HasThread() const;

    // For the thread: whether a stop has begun.
    bool Stopping();
    // For the thread: the connection it is reading, so a stop can wake it.
    void SetConnection(int fd);
    // For the thread: its last call, after which it touches nothing of its server.
    void ThreadDone();

  private:
    void WaitDetached();

    mtx_t lock_;
    bool running_ = false;    // lock_
    bool stopping_ = false;   // lock_
    int orphan_fd_ = -1;      // lock_: a socket the stopper left to the thread
    int connection_fd_ = -1;  // lock_
    int fd_ = -1;             // set before the thread starts, constant while it runs
    thrd_t thread_ = 0;
    thrd_t detached_ = 0;  // a thread given up by Stop(false), still maybe running
};

}  // namespace detail

class Server_TCP {
  public:
    explicit Server_TCP(unsigned short port);
    ~Server_TCP();
    Server_TCP(const Server_TCP&) = delete;
    Server_TCP& operator=(const Server_TCP&) = delete;

    // Binds 127.0.0.1:55432, else a system-chosen port, and publishes the
    // bound port in the TCP port file; Start listens. 0, 9 or 13.
    int Init();
    int Start();
    void SetHandler(IMsgHandler* handler) { handler_ = handler; }
    // Closes the listening socket and wakes the receiving thread; `join` waits
    // for it (never when called from the handler). 0.
    int Stop(bool join = true);

    // Replies on the connection being handled: call it from within OnIpcMsg.
    // An accepted connection is closed once its handler returns. 0, 9 or 15.
    int Send(const char* buf, size_t len);
    int Send(const std::string& text);

  private:
    static int ReceiveLoop(void* arg);

    unsigned short port_;
    sockaddr_in bind_addr_{};
    sockaddr_in client_addr_{};
    detail::Receiver receiver_;
    IMsgHandler* handler_ = nullptr;
    int fd_ = -1;
    int fd_client_ = -1;
};

class Server {
  public:
    Server(unsigned short port, bool no_publish);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Mode 0: UDP only; mode 1: UDP and the TCP companion. 0, 9 or 13.
    int Init(int mode);
    void SetHandler(IMsgHandler* handler);
    // 0, or 1 when the receiving thread cannot start.
    int Start();
    int Join();
    int Stop(bool join);

    // One datagram to the sender of the last received datagram. 0, 9 or 15.
    int Send(const char* buf, size_t len);
    int Send(const std::string& text);
    // One datagram to 127.0.0.1 on `port`. 0, 9 or 15.
    int Send(const char* buf, size_t len, unsigned short port);
    int Send(const std::string& text, unsigned short port);

    // Tells the daemon this server's port ("register monitor client") and
    // waits 1 s for its answer; 0, 9, 11 or 15.
    int Register();
    // "unregister monitor client", no answer awaited; 0, 9 or 15.
    int UnRegister();

    // The bound UDP port after Init (the asked one before).
    unsigned short port() const { return port_; }

  private:
    static int ReceiveLoop(void* arg);
    int SendTo(const char* buf, size_t len, const sockaddr_in& to);
    // Register's and UnRegister's first steps: a fresh socket and the message
    // sent to the daemon; on 0 the socket is left open in `*fd_out`.
    int SendToDaemon(int action, const char* message, const char* what, int* fd_out,
                     sockaddr_in* daemon);
    void ResetPortFiles() const;

    int fd_ = -1;
    unsigned short port_;
    sockaddr_in bind_addr_{};
    sockaddr_in peer_addr_{};
    detail::Receiver receiver_;
    IMsgHandler* handler_ = nullptr;
    bool no_publish_;
    Server_TCP tcp_;
    int mode_ = 0;
};

class Client {
  public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Aims a UDP socket at 127.0.0.1 on the daemon's port (port file). 0 or 9.
    int Init();
    // One datagram to the daemon. 0, 9, 15, or 23 when longer than one datagram.
    int Send(const char* buf, size_t len);
    int Send(const std::string& text);
    // Sends, then waits up to `secs` seconds for the daemon's reply: only a
    // datagram from 127.0.0.1 on the daemon's port counts. `*outlen` is the
    // size of `out` on entry and the reply's length on success. 0, 9, 11, 15, 23.
    int Send(const char* buf, size_t len, char* out, size_t* outlen, int secs);
    // The same; `resp` gets the reply up to its first NUL.
    int Send(const std::string& req, std::string& resp, int secs);

  private:
    int fd_ = -1;
    sockaddr_in daemon_addr_{};
    unsigned short daemon_port_ = 0;
};

class Client_TCP {
  public:
    Client_TCP() = default;
    ~Client_TCP();
    Client_TCP(const Client_TCP&) = delete;
    Client_TCP& operator=(const Client_TCP&) = delete;

    // Connects to 127.0.0.1 on the daemon's TCP port (port file). 0, 9 or 16.
    int Init();
    int Send(const char* buf, size_t len);
    int Send(const std::string& text);
    // Sends, then one receive of at most `*outlen` bytes. 0, 9, 11 or 15.
    int Send(const char* buf, size_t len, char* out, size_t* outlen);

  private:
    int fd_ = -1;
    sockaddr_in daemon_addr_{};
    unsigned short daemon_port_ = 0;
};

}  // namespace VIZAvozuvov::IPC
