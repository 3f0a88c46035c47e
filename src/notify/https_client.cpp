#include "notify/https_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/result.h"
#include "core/unique_fd.h"
#include "notify/connection_race.h"
#include "notify/proxy.h"
#include "notify/reply_head.h"
#include "notify/tls.h"
#include "notify/tunnel.h"

namespace quorvel::notify {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The tenth redirect reply of one exchange ends it: at most nine are followed.
constexpr int kRedirectReplyLimit = 10;
constexpr std::uint16_t kHttpsPort = 443;

// The worker's event loop as the lookup threads see it. They hand their answers to the loop only
// while it is open; the worker closes it, under the lock, before the loop is destroyed. Owned
// jointly by the worker and every lookup thread, since a lookup may outlive the client.
struct LoopGate {
  std::mutex mutex;
  asio::io_context* io = nullptr;  // null once closed
};

// A thread that runs one getaddrinfo, and whether it has done its work.
struct LookupThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;  // set last, before the thread returns
};

// The client proper, made and used on the worker thread only.
struct ClientCore {
  const ProxyTable* proxies = nullptr;
  std::optional<NoProxyList> no_proxy;
  SslCtxPtr tls;
  std::vector<Header> default_headers;
  std::shared_ptr<LoopGate> gate;
  std::vector<LookupThread> lookups;  // every lookup thread started, until the worker winds down
};

ClientError builder_error(std::string cause) {
  return ClientError{ClientErrorKind::Builder, std::nullopt, std::move(cause)};
}

bool is_closed_early(const error_code& error) {
  return error == asio::error::eof || error == ssl::error::stream_truncated ||
         error == http::error::end_of_stream || error == http::error::partial_message;
}

// The text of an I/O failure on a connection. TLS-layer codes are worded from the library's
// error queue; every text here is free of host names and URLs.
std::string io_failure_text(const error_code& error) {
  if (is_closed_early(error)) return "connection closed before the reply was complete";
  if (error.category() == asio::error::get_ssl_category()) {
    std::string text = tls_failure_text(nullptr, static_cast<unsigned long>(error.value()));
    if (!text.empty()) return text;
  }
  return error.message();
}

// ---- Name lookups ----
// getaddrinfo blocks, and no call can stop it: a name server that never answers holds it for
// its time-out times its attempts (50 seconds with "options timeout:25 attempts:2"). So each
// lookup runs on a thread of its own that the client never waits for. When the client winds
// down first, the thread is left to end by itself and its late answer is dropped; everything it
// touches is its own or jointly owned, so nothing it uses is freed under it, and the process may
// end while it still waits.

using LookupResult = tl::expected<std::vector<tcp::endpoint>, std::string>;

// Where one lookup's answer meets the coroutine that waits for it. Used on the worker thread
// only; the lookup thread merely carries a reference to it into the loop.
struct LookupMeeting {
  asio::steady_timer* wake = nullptr;  // the waiting coroutine's timer; null once it has gone
  std::optional<LookupResult> result;
};

// getaddrinfo for host and port: any address family, stream sockets, in the order the system
// gives. Blocks.
LookupResult resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (code != 0) {
    return tl::unexpected(code == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(code));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        entry->ai_addrlen > sizeof(sockaddr_in6)) {
      continue;
    }
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// The body of a lookup thread: the lookup, then its answer handed to the worker's loop if the
// loop is still open.
void run_lookup(std::shared_ptr<LoopGate> gate, std::shared_ptr<LookupMeeting> meeting,
                std::shared_ptr<std::atomic<bool>> done, std::string host, std::uint16_t port) {
  pthread_setname_np(pthread_self(), "quorvel-lookup");
  LookupResult result = resolve(host, port);
  std::lock_guard lock(gate->mutex);
  if (gate->io != nullptr) {
    asio::post(*gate->io, [meeting = std::move(meeting), result = std::move(result)]() mutable {
      if (meeting->wake == nullptr) return;  // the exchange has been abandoned
      meeting->result = std::move(result);
      meeting->wake->cancel();
    });
  }
  done->store(true);
}

// Looks host up on a thread of its own while the loop goes on.
awaitable<LookupResult> look_up(ClientCore& core, std::string host, std::uint16_t port) {
  asio::steady_timer wake(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  auto meeting = std::make_shared<LookupMeeting>();
  meeting->wake = &wake;
  // However this coroutine ends (its frame is destroyed when the client winds down first), a late
  // answer no longer finds the timer.
  struct Leave {
    LookupMeeting& meeting;
    ~Leave() { meeting.wake = nullptr; }
  } leave{*meeting};
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread(run_lookup, core.gate, meeting, done, std::move(host), port);
    core.lookups.push_back(LookupThread{std::move(thread), std::move(done)});
  } catch (const std::system_error& failure) {
    co_return tl::unexpected(os_error_text(failure.code().value()));
  }
  while (!meeting->result) co_await wake.async_wait(kAwait);
  co_return std::move(*meeting->result);
}

// Joins the lookup threads that have done their work, which end at once, and lets those still
// in getaddrinfo go on by themselves. REQUIRES: the gate is closed.
void let_go_of_lookups(std::vector<LookupThread>& lookups) {
  for (LookupThread& lookup : lookups) {
    if (lookup.done->load()) {
      lookup.thread.join();
    } else {
      // Detached on purpose: a release must not wait for a name server, which may take its
      // time-out times its attempts to give up, and no call can stop getaddrinfo. The thread
      // owns or shares everything it touches, and the closed gate drops its answer.
      lookup.thread.detach();
    }
  }
  lookups.clear();
}

// ---- Connecting ----

// Looks host up (see look_up) and connects to port (see race_connect). what names the peer in
// failure texts ("" or "proxy ").
awaitable<tl::expected<tcp::socket, std::string>> connect_to(ClientCore& core, std::string host,
                                                             std::uint16_t port,
                                                             std::string_view what) {
  LookupResult results = co_await look_up(core, std::move(host), port);
  if (!results) {
    co_return tl::unexpected(std::string(what) + "name lookup failed: " + results.error());
  }
  if (results->empty()) {
    co_return tl::unexpected(std::string(what) + "name lookup found no address");
  }
  auto socket = co_await race_connect(std::move(*results));
  if (!socket) {
    co_return tl::unexpected(std::string(what) + "connection failed: " + socket.error().message());
  }
  co_return std::move(*socket);
}

// ---- TLS ----

// Makes a TLS connection for host over next (a connected socket or a tunnel) and completes the
// handshake. what names the peer in failure texts.
template <class Next>
awaitable<tl::expected<ssl::stream<Next>, std::string>> tls_connect(SSL_CTX* context, Next next,
                                                                    std::string host,
                                                                    std::string_view what) {
  auto prepared = prepare_tls_connection(context, host);
  if (!prepared) {
    co_return tl::unexpected(std::string(what) + "TLS set-up failed: " + prepared.error().text);
  }
  ssl::stream<Next> stream(std::move(next), prepared->release());
  auto [error] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
  if (error) {
    std::string cause;
    if (error.category() == asio::error::get_ssl_category()) {
      cause = tls_failure_text(stream.native_handle(), static_cast<unsigned long>(error.value()));
    } else if (is_closed_early(error)) {
      cause = "connection closed during the handshake";
    }
    if (cause.empty()) cause = error.message();
    co_return tl::unexpected(std::string(what) + "TLS handshake failed: " + cause);
  }
  co_return std::move(stream);
}

// ---- HTTP/1.1 ----

// Sends request on stream and reads the reply's status line and headers, nothing more.
template <class Stream>
awaitable<tl::expected<ReplyHead, std::string>> round_trip(Stream& stream, const Request& request) {
  http::request<http::span_body<const char>> message;
  message.method_string(request.method);
  message.target(request.url.request_target());
  message.version(11);
  message.insert("host", request.url.host_and_port());
  for (const Header& header : request.headers) message.insert(header.name, header.value);
  message.body() = {request.body.data(), request.body.size()};

  auto [write_error, written] = co_await http::async_write(stream, message, kAwait);
  (void)written;
  if (write_error) {
    co_return tl::unexpected("sending the request failed: " + io_failure_text(write_error));
  }

  // Read in pieces and judged as they come: a reply's head is the reply, whatever body it
  // announces, and the body is never read.
  ReplyHeadReader reader;
  std::array<char, 4096> piece;
  for (;;) {
    auto [read_error, count] = co_await stream.async_read_some(asio::buffer(piece), kAwait);
    if (count > 0) {
      auto head = reader.take(std::string_view(piece.data(), count));
      if (!head) co_return tl::unexpected("reading the reply failed: " + head.error());
      if (*head) co_return std::move(**head);
    }
    if (read_error) {
      co_return tl::unexpected("reading the reply failed: " + io_failure_text(read_error));
    }
  }
}

// The URL's host as getaddrinfo and the name check take it: IPv6 without brackets.
std::string bare_host(const Url& url) {
  std::string host = url.host.value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// One request on a new connection: directly, or through the proxy that the environment names
// for the URL (CONNECT tunnel, then TLS to the server inside it).
awaitable<tl::expected<ReplyHead, std::string>> one_request(ClientCore& core,
                                                            const Request& request) {
  const Url& url = request.url;
  const std::uint16_t port = url.port_or_default().value_or(kHttpsPort);
  SSL_CTX* context = core.tls.get();
  const std::optional<ProxyEntry> proxy = choose_proxy(url, *core.proxies, core.no_proxy);

  if (!proxy) {
    const std::string host = bare_host(url);
    auto socket = co_await connect_to(core, host, port, "");
    if (!socket) co_return tl::unexpected(std::move(socket.error()));
    auto stream = co_await tls_connect(context, std::move(*socket), host, "");
    if (!stream) co_return tl::unexpected(std::move(stream.error()));
    co_return co_await round_trip(*stream, request);
  }

  auto socket = co_await connect_to(core, proxy->host, proxy->port, "proxy ");
  if (!socket) co_return tl::unexpected(std::move(socket.error()));
  // The CONNECT line names the URL's host as written (an IPv6 literal in brackets); the server's
  // certificate is checked for the host itself (the address without brackets).
  const std::string tunnel_host = url.host.value_or("");
  const std::string server_host = bare_host(url);
  if (proxy->scheme == "https") {
    auto proxy_stream = co_await tls_connect(context, std::move(*socket), proxy->host, "proxy ");
    if (!proxy_stream) co_return tl::unexpected(std::move(proxy_stream.error()));
    auto tunnel = co_await open_tunnel(*proxy_stream, tunnel_host, port, proxy->credentials);
    if (!tunnel) co_return tl::unexpected(std::move(tunnel.error()));
    auto stream = co_await tls_connect(context, std::move(*proxy_stream), server_host, "");
    if (!stream) co_return tl::unexpected(std::move(stream.error()));
    co_return co_await round_trip(*stream, request);
  }
  auto tunnel = co_await open_tunnel(*socket, tunnel_host, port, proxy->credentials);
  if (!tunnel) co_return tl::unexpected(std::move(tunnel.error()));
  auto stream = co_await tls_connect(context, std::move(*socket), server_host, "");
  if (!stream) co_return tl::unexpected(std::move(stream.error()));
  co_return co_await round_trip(*stream, request);
}

bool is_redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL a redirect reply sends the request to, when it can be followed: a Location that
// resolves against the request URL to an https URL with a host.
std::optional<Url> redirect_target(const ReplyHead& head, const Url& current) {
  if (!is_redirect_status(head.status) || !head.location) return std::nullopt;
  std::optional<Url> next = parse_url(*head.location, &current);
  if (!next || next->scheme != "https" || !next->host || next->host->empty()) return std::nullopt;
  return next;
}

// One exchange: the request, and the redirects it meets, until a reply that is not followed.
awaitable<Outcome> perform(ClientCore& core, Request request) {
  for (const Header& header : core.default_headers) {
    if (request.header(header.name) == nullptr) request.headers.push_back(header);
  }
  int redirect_replies = 0;
  for (;;) {
    auto head = co_await one_request(core, request);
    if (!head) {
      co_return tl::unexpected(
          ClientError{ClientErrorKind::Request, request.url, std::move(head.error())});
    }
    std::optional<Url> next = redirect_target(*head, request.url);
    if (!next) co_return Reply{head->status};
    if (++redirect_replies == kRedirectReplyLimit) {
      co_return tl::unexpected(
          ClientError{ClientErrorKind::Redirect, request.url, std::string(kTooManyRedirectsText)});
    }
    if (head->status == 301 || head->status == 302 || head->status == 303) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
      for (const char* name :
           {"transfer-encoding", "content-encoding", "content-type", "content-length"}) {
        request.remove_header(name);
      }
    }
    // No Referer: the request URL holds the bot key.
    request.url = std::move(*next);
  }
}

}  // namespace

// ---- Request ----

const std::string* Request::header(std::string_view name) const {
  for (const Header& entry : headers) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

void Request::set_header(std::string_view name, std::string value) {
  auto found = std::find_if(headers.begin(), headers.end(),
                            [&](const Header& entry) { return entry.name == name; });
  if (found == headers.end()) {
    headers.push_back(Header{std::string(name), std::move(value)});
    return;
  }
  found->value = std::move(value);
  std::erase_if(headers, [&, keep = &*found](const Header& entry) {
    return &entry != keep && entry.name == name;
  });
}

void Request::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const Header& entry) { return entry.name == name; });
}

// ---- OutcomeSlot ----

void OutcomeSlot::offer(Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;  // the caller has stopped waiting: dropped unseen
    outcome_ = std::move(outcome);
  }
  ready_.notify_all();
}

std::optional<Outcome> OutcomeSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(outcome_, std::nullopt);
}

void OutcomeSlot::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  // Checked under the lock, so an offer made before the sleep ends it at once.
  if (outcome_) return;
  // libstdc++ waits on CLOCK_MONOTONIC here (pthread_cond_clockwait).
  ready_.wait_for(lock, limit);
}

void OutcomeSlot::wait() {
  std::unique_lock lock(mutex_);
  if (outcome_) return;
  ready_.wait(lock);
}

void OutcomeSlot::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  outcome_.reset();
}

// ---- The worker ----

namespace {

struct Job {
  Request request;
  std::shared_ptr<OutcomeSlot> slot;
};

}  // namespace

// What the caller and the worker share: the requests handed over, the release notice, and the
// event descriptor that wakes the worker's loop. Owned jointly, so the descriptor stays open
// while either side may still write it.
struct HttpsClient::Mailbox {
  std::mutex mutex;
  std::vector<Job> jobs;
  bool released = false;
  UniqueFd wake;  // eventfd; set by the worker before its start-up report

  void wake_worker() const {
    const std::uint64_t one = 1;
    // Cannot fail short of a programming error: the counter never comes near its limit.
    [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
  }
};

namespace {

awaitable<void> run_exchange(ClientCore& core, Job job) {
  Outcome outcome;
  try {
    outcome = co_await perform(core, std::move(job.request));
  } catch (const std::exception&) {
    outcome = tl::unexpected(ClientError{ClientErrorKind::Request, std::nullopt,
                                         std::string("unexpected failure in the exchange")});
  }
  job.slot->offer(std::move(outcome));
}

// Takes the requests handed over, each as a task of its own, until the release has begun.
awaitable<void> serve(asio::io_context& io, asio::posix::stream_descriptor& wake,
                      HttpsClient::Mailbox& mailbox, ClientCore& core) {
  for (;;) {
    auto [error] = co_await wake.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake.native_handle(), &count, sizeof count);
    std::vector<Job> jobs;
    bool released = false;
    {
      std::lock_guard lock(mailbox.mutex);
      jobs.swap(mailbox.jobs);
      released = mailbox.released;
    }
    for (Job& job : jobs) {
      asio::co_spawn(io, run_exchange(core, std::move(job)), asio::detached);
    }
    if (released || error) {
      // Exchanges still running are abandoned: they yield no outcome.
      io.stop();
      co_return;
    }
  }
}

using StartupReport = std::optional<ClientError>;  // nullopt: ready

void worker_main(std::shared_ptr<HttpsClient::Mailbox> mailbox,
                 std::promise<StartupReport> report) {
  pthread_setname_np(pthread_self(), "quorvel-https");

  std::optional<asio::io_context> io;
  std::optional<asio::posix::stream_descriptor> wake;
  {
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) {
      report.set_value(builder_error(os_error_text(errno)));
      return;
    }
    std::lock_guard lock(mailbox->mutex);
    mailbox->wake.reset(event);
  }
  try {
    io.emplace(1);
    wake.emplace(*io, mailbox->wake.get());
  } catch (const boost::system::system_error& failure) {
    if (wake) wake->release();
    report.set_value(builder_error(failure.code().message()));
    return;
  }

  ClientCore core;
  core.gate = std::make_shared<LoopGate>();
  core.gate->io = &*io;
  core.proxies = &system_proxy_table();
  core.no_proxy = read_no_proxy_list();
  auto context = create_tls_context();
  if (!context) {
    wake->release();
    report.set_value(builder_error(context.error().text));
    return;
  }
  core.tls = std::move(*context);
  core.default_headers.reserve(2);
  core.default_headers.push_back(Header{"accept", "*/*"});

  report.set_value(std::nullopt);

  asio::co_spawn(*io, serve(*io, *wake, *mailbox, core), asio::detached);
  io->run();

  // From here on a lookup that ends drops its answer; none is waited for.
  {
    std::lock_guard lock(core.gate->mutex);
    core.gate->io = nullptr;
  }
  let_go_of_lookups(core.lookups);
  // The descriptor belongs to the mailbox; abandoned exchanges go with the loop, before the
  // TLS context they use.
  wake->release();
  wake.reset();
  io.reset();
}

}  // namespace

// ---- HttpsClient ----

HttpsClient::HttpsClient(std::shared_ptr<Mailbox> mailbox, std::jthread worker)
    : timeout_(kClientTimeout), mailbox_(std::move(mailbox)), worker_(std::move(worker)) {}

HttpsClient::HttpsClient(HttpsClient&& other) noexcept
    : timeout_(other.timeout_),
      mailbox_(std::move(other.mailbox_)),
      worker_(std::move(other.worker_)) {}

HttpsClient& HttpsClient::operator=(HttpsClient&& other) noexcept {
  if (this != &other) {
    release();
    timeout_ = other.timeout_;
    mailbox_ = std::move(other.mailbox_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

HttpsClient::~HttpsClient() { release(); }

void HttpsClient::hand_off(Request request, std::shared_ptr<OutcomeSlot> slot) {
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->jobs.push_back(Job{std::move(request), std::move(slot)});
  }
  mailbox_->wake_worker();
}

void HttpsClient::release() {
  if (!mailbox_) return;
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->released = true;
  }
  mailbox_->wake_worker();
  if (worker_.joinable()) worker_.join();
  mailbox_.reset();
}

tl::expected<HttpsClient, ClientError> build_https_client() {
  auto mailbox = std::make_shared<HttpsClient::Mailbox>();
  std::promise<StartupReport> promise;
  std::future<StartupReport> report = promise.get_future();
  std::jthread worker;
  try {
    worker = std::jthread(worker_main, mailbox, std::move(promise));
  } catch (const std::system_error& failure) {
    return tl::unexpected(builder_error(os_error_text(failure.code().value())));
  }
  StartupReport failure = report.get();
  // A failed report is the worker's last act: it ends right after it, and leaving this scope
  // joins it, so no thread of a client that was never built outlives the call.
  if (failure) return tl::unexpected(std::move(*failure));
  return HttpsClient(std::move(mailbox), std::move(worker));
}

}  // namespace quorvel::notify
