/*
 * Races TCP connections over a list of endpoints. race_connect splits the endpoints by the first
 * endpoint's family and runs each group as a detached lane that tries its endpoints in turn. The
 * second lane starts when the delay timer fires or when the first lane ends. The lanes and the
 * waiting coroutine share a ConnectRace: a lane that connects stores its socket in winner and
 * closes the others still connecting. Every lane that ends decrements lanes_running and cancels
 * signal, so race_connect wakes and checks again.
 */
#include "notify/connection_race.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::notify {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The state shared by the attempts of one connection: the first socket to connect wins.
struct ConnectRace {
  explicit ConnectRace(const asio::any_io_executor& executor)
      : signal(executor, asio::steady_timer::time_point::max()) {}

  asio::steady_timer signal;  // cancelled to wake the waiting coroutine
  std::optional<tcp::socket> winner;
  // Sockets of lanes still awaiting async_connect; each is removed right after its await, before
  // the socket can go out of scope.
  std::vector<tcp::socket*> in_flight;
  int lanes_running = 0;
  error_code last_error;
};

// Tries endpoints one after the other until one connects or another lane has won.
awaitable<void> run_lane(std::shared_ptr<ConnectRace> race, std::vector<tcp::endpoint> endpoints) {
  const auto executor = co_await asio::this_coro::executor;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (race->winner) break;
    tcp::socket socket(executor);
    // Opened here, close-on-exec: the library's own open leaves the flag off.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      race->last_error = error_code(errno, boost::system::system_category());
      continue;
    }
    error_code assign_error;
    socket.assign(endpoint.protocol(), fd, assign_error);
    if (assign_error) {
      ::close(fd);
      race->last_error = assign_error;
      continue;
    }
    race->in_flight.push_back(&socket);
    auto [error] = co_await socket.async_connect(endpoint, kAwait);
    std::erase(race->in_flight, &socket);
    // Checked before the error: a lane whose socket the winner closed fails here, and that failure
    // must not become last_error.
    if (race->winner) break;
    if (!error) {
      race->winner.emplace(std::move(socket));
      for (tcp::socket* other : race->in_flight) {
        error_code ignored;
        other->close(ignored);
      }
      break;
    }
    race->last_error = error;
  }
  --race->lanes_running;
  race->signal.cancel();
}

}  // namespace

awaitable<tl::expected<tcp::socket, error_code>> race_connect(
    std::vector<tcp::endpoint> endpoints) {
  const auto executor = co_await asio::this_coro::executor;
  // Example: [A6, B4, C6] gives first_family [A6, C6] and other_family [B4], each in lookup order.
  std::vector<tcp::endpoint> first_family;
  std::vector<tcp::endpoint> other_family;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (first_family.empty() || endpoint.protocol() == first_family.front().protocol()) {
      first_family.push_back(endpoint);
    } else {
      other_family.push_back(endpoint);
    }
  }

  // Shared with the detached lanes, which may still resume after this coroutine has returned with
  // a winner.
  auto race = std::make_shared<ConnectRace>(executor);
  race->lanes_running = 1;
  asio::co_spawn(executor, run_lane(race, std::move(first_family)), asio::detached);
  bool other_started = other_family.empty();
  if (!other_started) race->signal.expires_after(kOtherFamilyDelay);
  auto start_other = [&] {
    other_started = true;
    ++race->lanes_running;
    // Reset to max, since otherwise the expired delay would complete every later wait at once.
    race->signal.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(executor, run_lane(race, std::move(other_family)), asio::detached);
  };
  for (;;) {
    if (race->winner) co_return std::move(*race->winner);
    if (race->lanes_running == 0) {
      if (!other_started) {
        start_other();
        continue;
      }
      co_return tl::unexpected(race->last_error);
    }
    // An error means a lane cancelled the timer on ending; no error means the delay ran out.
    auto [timer_error] = co_await race->signal.async_wait(kAwait);
    if (!timer_error && !other_started) start_other();
  }
}

}  // namespace quorvel::notify
