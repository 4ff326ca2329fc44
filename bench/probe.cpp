// Times the service's start and log capture from a client's side over one keep-alive HTTP/1.1
// connection, so that no process start-up of a client is in the figures.
//
//   probe start-latency PORT CORE RUNS [POLL_US]  one line per run: microseconds until "up" is in the logs
//   probe log-capture PORT CORE LAST POLL_US seconds until the last log entry is LAST

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

/// Minimal client: the service always sends content-length, so nothing else is parsed.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }

  /// Sends one request and returns the reply's body.
  std::string request(std::string_view method, std::string_view target, std::string_view json = {}) {
    std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    if (!json.empty()) {
      head += "content-type: application/json\r\ncontent-length: " + std::to_string(json.size()) + "\r\n";
    } else if (method == "POST") {
      head += "content-length: 0\r\n";
    }
    head += "\r\n";
    head += json;
    send_all(head);
    return read_reply();
  }

 private:
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  void fill() {
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) throw std::runtime_error("connection closed");
    pending_.append(chunk, static_cast<std::size_t>(got));
  }

  std::string read_reply() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = pending_.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t field = head.find("\r\ncontent-length:");
    if (field == std::string::npos) throw std::runtime_error("reply without content-length");
    const std::size_t length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
    while (pending_.size() < end + 4 + length) fill();
    std::string body = pending_.substr(end + 4, length);
    pending_.erase(0, end + 4 + length);
    return body;
  }

  int fd_ = -1;
  std::string pending_;
};

std::string start_body(std::string_view core, std::string_view arg) {
  return "{\"path\":\"" + std::string(core) + "\",\"arg\":\"" + std::string(arg) + "\"}";
}

/// Entries of the log text (each followed by an empty line) that equal `text`.
int count_entries(std::string_view logs, std::string_view text) {
  int count = 0;
  std::size_t at = 0;
  while (at < logs.size()) {
    std::size_t lf = logs.find('\n', at);
    if (lf == std::string_view::npos) lf = logs.size();
    if (logs.substr(at, lf - at) == text) ++count;
    at = lf + 2;
  }
  return count;
}

long long micros_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

int start_latency(int port, std::string_view core, int runs, int poll_us) {
  Client client(port);
  const std::string body = start_body(core, "acc!say=up;wait");
  // The first run warms the page cache and the service's threads; it is not printed.
  for (int run = -1; run < runs; ++run) {
    const int before = count_entries(client.request("GET", "/logs"), "up");
    const Clock::time_point start = Clock::now();
    const std::string reply = client.request("POST", "/start", body);
    if (!reply.empty()) {
      std::fprintf(stderr, "start failed: %s\n", reply.c_str());
      return 1;
    }
    while (count_entries(client.request("GET", "/logs"), "up") <= before) {
      if (poll_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(poll_us));
    }
    const long long elapsed = micros_since(start);
    client.request("POST", "/stop");
    if (run >= 0) std::printf("%lld\n", elapsed);
  }
  return 0;
}

bool ends_with_entry(std::string_view logs, std::string_view text) {
  const std::string tail = std::string(text) + "\n";
  return logs == tail || logs.ends_with("\n" + tail);
}

int log_capture(int port, std::string_view core, std::string_view last, int poll_us) {
  Client client(port);
  const std::string arg = "acc!seq=1," + std::string(last);
  const Clock::time_point start = Clock::now();
  const std::string reply = client.request("POST", "/start", start_body(core, arg));
  if (!reply.empty()) {
    std::fprintf(stderr, "start failed: %s\n", reply.c_str());
    return 1;
  }
  while (!ends_with_entry(client.request("GET", "/logs"), last)) {
    std::this_thread::sleep_for(std::chrono::microseconds(poll_us));
  }
  std::printf("%.6f\n", static_cast<double>(micros_since(start)) / 1e6);
  client.request("POST", "/stop");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "start-latency" && (argc == 5 || argc == 6)) {
      return start_latency(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), argc == 6 ? std::atoi(argv[5]) : 0);
    }
    if (mode == "log-capture" && argc == 6) {
      return log_capture(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "probe: %s\n", failure.what());
    return 1;
  }
  std::fprintf(stderr, "usage: probe start-latency PORT CORE RUNS [POLL_US] | log-capture PORT CORE LAST POLL_US\n");
  return 2;
}
