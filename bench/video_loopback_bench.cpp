// 1 MiB ranges of a 256 MiB registered video, read in order: through the loopback endpoint (what the web
// view's player does) against plain pread of the same ranges (the floor), and the bare transport (sendfile
// over a loopback TCP connection, no HTTP) in between. The aim: within 2x of pread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "media/video_loopback_server.h"
#include "media/video_sources.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// Reads one generated 256 MiB file in 1 MiB steps by three routes and reports the throughput of
// each. The file is written and registered once, on the first call of video(), and shared by the
// three benchmarks. An iteration covers the whole file, 256 ranges in ascending order, with one
// request outstanding at a time. A failed system call in these loops aborts the process, so a
// broken transfer cannot pass as a fast one.
constexpr std::uint64_t kFileBytes = 256ull * 1024 * 1024;
constexpr std::uint64_t kRange = 1024 * 1024;

struct Video {
  fs::path path = fs::temp_directory_path() / ("orvendale-loopback-bench-" + std::to_string(::getpid()) + ".webm");
  orv::VideoSourceState state;
  orv::VideoSourceInfo info;

  Video() {
    std::string chunk(kRange, 'v');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    // Four bytes replace four, so the chunk stays exactly 1 MiB long, which the write loop's
    // offsets rely on.
    chunk.replace(0, 4, "\x1a\x45\xdf\xa3");
    orv::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (std::uint64_t written = 0; written < kFileBytes; written += kRange) {
      if (::write(file.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    // Registration follows the last write, so the file already has its full size when it is
    // registered.
    info = orv::register_video_source(path, state).value();
  }
  ~Video() { fs::remove(path); }
};

Video& video() {
  static Video instance;
  return instance;
}

void BM_Pread(benchmark::State& state) {
  Video& v = video();
  std::string buffer(kRange, '\0');
  for (auto _ : state) {
    // The open is inside the timed loop, but its cost is spread over 256 reads.
    orv::UniqueFd file(::open(v.path.c_str(), O_RDONLY | O_CLOEXEC));
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kRange) {
      if (::pread(file.get(), buffer.data(), kRange, static_cast<off_t>(offset)) != static_cast<ssize_t>(kRange)) std::abort();
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// A bare keep-alive HTTP/1.1 client on one socket, so the endpoint is measured and not a client library.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : port_(port) { connect(); }

  // The server ends a keep-alive connection after a number of requests: a new one follows.
  void connect() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Bytes left from the old connection must not be taken for the start of a reply on the new
    // one.
    pending_.clear();
    std::uint16_t const port = port_;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // TCP_NODELAY sends the small request at once instead of holding it back while earlier data is
    // unacknowledged.
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    host_ = "127.0.0.1:" + std::to_string(port);
  }

  // The body length of one ranged GET; the body is read into `body` (reused).
  std::size_t get(std::string const& path, std::uint64_t first, std::uint64_t last, std::string& body) {
    // Both ends of an HTTP byte range are inclusive: the first 1 MiB is bytes=0-1048575, which is
    // why the caller passes offset + kRange - 1.
    std::string const request = "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nRange: bytes=" +
                                std::to_string(first) + "-" + std::to_string(last) + "\r\n\r\n";
    if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
    std::size_t header_end;
    while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        // A connection that ends before any byte of the reply is taken as the server's keep-alive
        // limit, and the same request is sent again on a new one. An end in the middle of the
        // headers aborts.
        if (!pending_.empty()) std::abort();
        connect();
        return get(path, first, last, body);
      }
    }
    std::string const head = pending_.substr(0, header_end);
    pending_.erase(0, header_end + 4);
    auto const at = head.find("Content-Length: ");
    // Status 206 is required because a 200 would carry the whole file instead of the range. Header
    // names are matched in this exact spelling.
    if (head.compare(0, 12, "HTTP/1.1 206") != 0 || at == std::string::npos) {
      std::fprintf(stderr, "unexpected reply: %s\n", head.c_str());
      std::abort();
    }
    std::size_t const length = std::stoull(head.substr(at + 16));
    body.resize(length);
    // fill() reads up to 4096 bytes and may run past the headers into the body. With 200 bytes of
    // headers and a full buffer, 3896 body bytes are already in pending_, and 1044680 remain to be
    // received.
    std::size_t done = std::min(length, pending_.size());
    std::memcpy(body.data(), pending_.data(), done);
    pending_.erase(0, done);
    // The rest goes straight into `body` without passing through pending_, and asking for at most
    // length - done bytes never reads beyond this reply.
    while (done < length) {
      ssize_t const count = ::recv(fd_.get(), body.data() + done, length - done, 0);
      if (count <= 0) std::abort();
      done += static_cast<std::size_t>(count);
    }
    return length;
  }

 private:
  // Returns false both when the peer closes and when recv fails; get() tells a clean end from a
  // broken one by whether pending_ is empty.
  bool fill() {
    char buffer[4096];
    ssize_t const count = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  std::uint16_t port_;
  orv::UniqueFd fd_;
  std::string host_;
  // Received bytes that get() has not consumed yet; they carry over between calls on the same
  // connection.
  std::string pending_;
};

void BM_Loopback(benchmark::State& state) {
  Video& v = video();
  auto server = orv::video_loopback_server(v.state).value();
  // Declared after the server, so the client is destroyed first and its connection closes before
  // the server goes away.
  RawClient client(server->port());
  std::string const path = "/" + v.info.token;
  std::string body;
  for (auto _ : state) {
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kRange) {
      if (client.get(path, offset, offset + kRange - 1, body) != kRange) std::abort();
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// The floor of the transport: the same ranges over one loopback TCP connection without HTTP, the client
// sending each range's offset and a bare server thread answering with sendfile(2) of that range. What the
// endpoint costs beyond this is its own.
void BM_TcpFloor(benchmark::State& state) {
  Video& v = video();
  orv::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so bind lets the kernel pick a free one, and getsockname writes it
  // into `address` for the client's connect below. Listening before the thread starts lets that
  // connect succeed even if accept has not been reached yet.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  std::thread server([&] {
    orv::UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
    int buffer_bytes = 4 << 20;  // as the endpoint's connections
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    orv::UniqueFd file(::open(v.path.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t offset_wanted = 0;
    // MSG_WAITALL keeps an offset from arriving in parts. When the client closes, recv returns 0,
    // and that ends the loop and the thread. The offset travels in host byte order, as both ends
    // are in this process.
    while (::recv(connection.get(), &offset_wanted, sizeof offset_wanted, MSG_WAITALL) == sizeof offset_wanted) {
      auto offset = static_cast<off_t>(offset_wanted);
      std::uint64_t left = kRange;
      while (left > 0) {
        // sendfile may send less than asked. It advances `offset` itself, so only `left` has to be
        // reduced here.
        ssize_t const count = ::sendfile(connection.get(), file.get(), &offset, left);
        if (count <= 0) std::abort();
        left -= static_cast<std::uint64_t>(count);
      }
    }
  });
  orv::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  std::string body(kRange, '\0');
  for (auto _ : state) {
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kRange) {
      if (::send(client.get(), &offset, sizeof offset, MSG_NOSIGNAL) != sizeof offset) std::abort();
      std::size_t done = 0;
      // TCP does not keep message boundaries, so a 1 MiB range arrives over several recv calls,
      // and the next offset is sent only after it is complete.
      while (done < kRange) {
        ssize_t const count = ::recv(client.get(), body.data() + done, kRange - done, 0);
        if (count <= 0) std::abort();
        done += static_cast<std::size_t>(count);
      }
      benchmark::DoNotOptimize(body.data());
    }
  }
  // Closing the client must come before the join: the server thread is waiting in recv for another
  // offset and would otherwise never finish.
  client.reset();
  server.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TcpFloor)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Loopback)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
