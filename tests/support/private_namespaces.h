#pragma once

// Running part of a test in a forked child: as another user, or in private mount and network
// namespaces where it may mount over system folders and listen on loopback without anything
// being seen outside. Tests that need root skip with the reason the child gives.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvel::test_support {

// What a child gave back.
struct ChildAnswer {
  bool ran = false;    // false: the child could not set up, and `answer` says why (skip the test)
  std::string answer;  // what the body returned ("" for a body of checks only)
};

// What run_in_child does, for a body returning its answer.
// REQUIRES: no other thread of the test process holds a lock the body needs (it forks).
[[nodiscard]] ChildAnswer run_body_in_child(const std::function<std::string()>& body);

// Runs body in a forked child and hands back what it returned; body may also be a void function
// of gtest checks. Failures recorded in the child fail the calling test, as does a child that
// throws, crashes, or outlives kChildTimeLimitSeconds (an alarm ends it). body may end the child
// with skip_child(reason), which comes back as ran == false.
inline constexpr unsigned kChildTimeLimitSeconds = 110;
template <class Body>
[[nodiscard]] ChildAnswer run_in_child(Body&& body) {
  return run_body_in_child([&]() -> std::string {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      return {};
    } else {
      return body();
    }
  });
}

// Ends a child of run_in_child as one that could not set up; reason reaches the test.
[[noreturn]] void skip_child(std::string_view reason);

enum class Isolation {
  kMounts,            // a mount namespace
  kMountsAndNetwork,  // a mount namespace and a network namespace with loopback up
};

// Moves the calling child of run_in_child into new namespaces in which every mount is private;
// ends it with skip_child when they cannot be made (as any other user than root).
void enter_private_namespaces(Isolation isolation);

// run_in_child, with the child first moved into new namespaces in which every mount is private.
// As any other user than root, body does not run and ran is false.
template <class Body>
[[nodiscard]] ChildAnswer run_in_private_namespaces(Isolation isolation, Body&& body) {
  return run_in_child([&]() {
    enter_private_namespaces(isolation);
    return body();
  });
}

inline constexpr char kLoopbackResolvConf[] = "nameserver 127.0.0.1\n";

// run_in_private_namespaces(kMountsAndNetwork) with hosts_text bind-mounted over /etc/hosts and
// resolv_conf_text over /etc/resolv.conf (name servers on loopback only, so that no outside
// name server is ever asked).
[[nodiscard]] ChildAnswer run_in_private_network(
    const std::string& hosts_text, const std::function<std::string()>& body,
    const std::string& resolv_conf_text = kLoopbackResolvConf);

}  // namespace quorvel::test_support
