// Secret hygiene of the whole binary: every failure path of a run, with a recognisable bot key
// and proxy password in play, keeps both off standard output, standard error and the systemctl
// child's arguments (also in their percent-encoded and Base64 forms), and ends with status 0.
// The proxy paths go through tests/e2e/proxy_stand_in, started inside the namespace.

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "e2e_fixture.h"

namespace quorvel::e2e {
namespace {

// The id before the colon and the part after it are both looked for, so a message that quotes only
// the part after the id still fails the sweep.
constexpr char kSweepKey[] = "7777777:SWEEP-bot-key-Zq9";
constexpr char kKeySecretPart[] = "SWEEP-bot-key-Zq9";  // what follows the bot's id
// The user and this password build kProxyUrl, and "user:password" in Base64 is the form a Basic
// Proxy-Authorization header carries.
constexpr char kProxyUser[] = "sweeper";
constexpr char kProxyPassword[] = "SWEEP-proxy-pass-Xk4";
// The chat id goes into every sweep settings file and, in one case, trades places with the key.
constexpr char kChatId[] = "-1001234567890";

// EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL. For
// "sweeper:SWEEP-proxy-pass-Xk4" (28 bytes) the buffer is 4 * (30 / 3) + 1 = 41 and the returned
// length is 40.
std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // Shrinking to the returned length drops the NUL that EVP_EncodeBlock adds.
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// Every byte as %XX.
std::string percent_encoded(std::string_view bytes) {
  // Letters and digits are escaped too, so "ab" gives "%61%62".
  std::string out;
  for (unsigned char c : bytes) {
    char escape[4];
    // "%%" prints a literal percent and "%02X" two upper-case hex digits: ':' (0x3A) gives "%3A".
    // The four-byte buffer holds those three characters and the NUL.
    std::snprintf(escape, sizeof escape, "%%%02X", c);
    out += escape;
  }
  return out;
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps bytes of 0x80 and above from reaching std::tolower as negative
  // values, which it does not accept.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The "Basic ..." values that a proxy record holds, so that exactly what was sent is looked for.
std::vector<std::string> basic_credentials_in(const std::string& record) {
  std::vector<std::string> values;
  const std::string marker = "Proxy-Authorization: Basic ";
  // Each search starts one byte after the previous match, so every header line in the record is
  // found, one value per line, in record order.
  for (std::size_t at = record.find(marker); at != std::string::npos;
       at = record.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    // If no CRLF follows the value, find returns npos, and npos - begin runs past the end, so
    // substr takes the rest of the record.
    values.push_back(record.substr(begin, record.find("\r\n", begin) - begin));
  }
  return values;
}

// Fails the test for each secret form that shows in what the run printed or passed to its
// children (systemctl, and the sender's arguments), compared without regard to letter case. The
// sender's environment is the binary's own, proxy variables included: it must not hold the bot
// key.
void expect_no_secrets(const Outcome& o, const std::vector<std::string>& extra_forms = {}) {
  // The header name "Proxy-Authorization" is itself a form: if it shows up anywhere, a request
  // head sent to the proxy was printed or passed on.
  std::vector<std::string> forms = {
      kSweepKey,
      kKeySecretPart,
      percent_encoded(kSweepKey),
      percent_encoded(kKeySecretPart),
      kProxyPassword,
      percent_encoded(kProxyPassword),
      base64(std::string(kProxyUser) + ":" + kProxyPassword),
      "Proxy-Authorization",
  };
  // The extra forms are the exact Basic values a proxy received. They cover user and password
  // encodings that the fixed list cannot predict, as with odd_url.
  forms.insert(forms.end(), extra_forms.begin(), extra_forms.end());
  // Pairing a label with a pointer lets one loop check all four texts and name the place in each
  // failure message.
  const std::pair<const char*, const std::string*> places[] = {
      {"standard output", &o.out},
      {"standard error", &o.err},
      {"the systemctl child's record", &o.systemctl_log},
      {"the sender's arguments", &o.sender_log},
  };
  // Every form is checked in every place, so one leak can fail several expectations at once.
  for (const auto& [place, text] : places) {
    // The haystack is lowered once per place and each form is lowered when compared, so "%3A" in
    // the list also catches "%3a" in the output.
    const std::string haystack = lower(*text);
    for (const std::string& form : forms) {
      EXPECT_EQ(haystack.find(lower(form)), std::string::npos)
          << place << " shows \"" << form << "\":\n"
          << *text;
    }
  }
  // Only the four bot-key forms are checked here, because this environment keeps the proxy
  // variables, which hold the proxy password.
  const std::string environment = lower(o.sender_env);
  for (const std::string& form : {std::string(kSweepKey), std::string(kKeySecretPart),
                                  percent_encoded(kSweepKey), percent_encoded(kKeySecretPart)}) {
    EXPECT_EQ(environment.find(lower(form)), std::string::npos)
        << "the sender's environment shows \"" << form << "\"";
  }
  // Every failure path in the sweep still has to end the run with status 0.
  EXPECT_EQ(o.status, 0);
}

// What one case expects on the console: exact texts, or a prefix where the system's resolver
// words the end.
struct Console {
  std::string out;
  std::string err;
  // When set, err is the start of a single line whose end the resolver words.
  bool err_is_prefix = false;
};

void expect_console(const Outcome& o, const Console& expected) {
  EXPECT_EQ(o.out, expected.out);
  // In prefix mode, err must begin with the expected text and its first newline must be its last
  // byte, so exactly one line was printed.
  if (expected.err_is_prefix) {
    EXPECT_EQ(o.err.rfind(expected.err, 0), 0u) << o.err;
    // An empty err passes this line-count check (npos equals 0 - 1 in size_t), but it then fails
    // the prefix check above whenever the expected text is not empty.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line expected:\n" << o.err;
  } else {
    EXPECT_EQ(o.err, expected.err);
  }
}

// pre_run.sh lines that start the stand-in proxy on 127.0.0.1:3128 and wait until it listens.
std::string start_proxy(const std::string& mode_and_options, const std::string& record) {
  // The mode and options go in unquoted so the shell splits them into words. The record path is
  // single-quoted. The loop waits up to 200 * 0.05 s = 10 s for "listening" to appear in
  // proxy.out.
  return std::string("\"") + QUORVEL_PROXY_STAND_IN + "\" --port 3128 --record '" + record +
         "' --lifetime 60 --mode " + mode_and_options + " > proxy.out 2>&1 &\n" +
         "for _ in $(seq 1 200); do grep -q listening proxy.out && break; sleep 0.05; done\n";
}

// pre_run.sh lines that start a second stand-in Bot API on 127.0.0.1:8443 with another
// certificate: a TLS server to stand for an https:// proxy.
std::string start_tls_server(const std::string& cert, const std::string& key) {
  // The shell of pre_run.sh expands $STAND_IN. This uses the same 10-second wait as start_proxy,
  // on its own output file.
  return "\"$STAND_IN\" --address 127.0.0.1 --port 8443 --cert '" + cert + "' --key '" + key +
         "' > tls_proxy.out 2>&1 &\n"
         "for _ in $(seq 1 200); do grep -q listening tls_proxy.out && break; sleep 0.05; done\n";
}

// The settings file with the sweep key, alerting, with or without a restart.
std::string sweep_settings(const std::string& command = "") {
  // The default empty command gives a run that sends the alert alone, with no restart. That is why
  // most cases below expect one Bot API request.
  return "device = \"" + std::string(kDevice) + "\"\nthreshold = @THRESHOLD@\n" +
         "[systemctl]\ncommand = \"" + command + "\"\nunit = \"mariadb\"\n" +
         "[telegram]\napi_key = \"" + kSweepKey + "\"\nchat_id = " + kChatId + "\n";
}

std::string proxy_env(const std::string& proxy_url, const std::string& more = "") {
  return "RUN_ENV='HTTPS_PROXY=" + proxy_url + more + "'\n";
}

// The URL carries the sweep user and password and points at port 3128, where start_proxy listens.
const std::string kProxyUrl =
    std::string("http://") + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:3128";

// Stands in an expected line for the cause that the TOML reader words itself; the position and
// origin after it are this program's own.
const std::string kTomlCause = "<cause worded by the TOML reader>";

// Whether out is expected, with kTomlCause standing for one line's worth of any text; when
// prefix_only, expected need only begin out.
bool matches(std::string_view out, std::string_view expected, bool prefix_only) {
  // Without the marker, the comparison is plain equality or a plain prefix test.
  const std::size_t marker = expected.find(kTomlCause);
  if (marker == std::string_view::npos) {
    return prefix_only ? out.starts_with(expected) : out == expected;
  }
  const std::string_view before = expected.substr(0, marker);
  const std::string_view after = expected.substr(marker + kTomlCause.size());
  if (!out.starts_with(before)) return false;
  const std::size_t at = out.find(after, before.size());
  // at == before.size() means nothing came between the two parts, so the cause must be at least
  // one character long.
  if (at == std::string_view::npos || at == before.size()) return false;
  // The cause must fit on one line: a newline between before and after fails the match.
  if (out.substr(before.size(), at - before.size()).find('\n') != std::string_view::npos) {
    return false;
  }
  // Only the first occurrence of after is used. Unless prefix_only, out must end with after
  // exactly at that point.
  return prefix_only || out.substr(at) == after;
}

// Every case puts the key inside a bad settings source or a mistyped value, and expects a single
// "Failed to read settings:" line on stdout that never quotes it.
TEST_F(EndToEnd, SettingsFailuresNeverQuoteTheBotKey) {
  struct Case {
    const char* name;
    std::string settings;  // the --config file ("" for none)
    std::string env;
    std::string quorvelrc;
    std::string out;
    bool out_names_etc_quorvelrc = false;  // out is the line up to the origin of /etc/quorvelrc
  };
  const std::string head = "device = \"" + std::string(kDevice) + "\"\nthreshold = 1\n";
  const std::string telegram =
      "[telegram]\napi_key = \"" + std::string(kSweepKey) + "\"\nchat_id = " + kChatId + "\n";
  const std::string failed = "Failed to read settings: ";
  std::string deep_value;
  // With 300 opening brackets the depth limit of 256 is crossed. The error column is 10 + 256 =
  // 266: the 256th '[' after the ten characters of "api_key = ".
  for (int i = 0; i < 300; ++i) deep_value += "[";
  deep_value += "\"" + std::string(kSweepKey) + "\"";
  for (int i = 0; i < 300; ++i) deep_value += "]";
  const std::vector<Case> cases = {
      {"unterminated string holding the key",
       head + "[telegram]\napi_key = \"" + kSweepKey + "\nchat_id = " + kChatId + "\n", "", "",
       failed + kTomlCause + " at line 4, column 37 in fs/settings.toml\n"},
      {"unterminated literal string holding the key",
       head + "[telegram]\napi_key = '" + kSweepKey + "\nchat_id = " + kChatId + "\n", "", "",
       failed + kTomlCause + " at line 4, column 37 in fs/settings.toml\n"},
      {"unterminated multi-line string holding the key",
       head + "[telegram]\nchat_id = " + kChatId + "\napi_key = \"\"\"" + kSweepKey + "\n", "", "",
       failed + kTomlCause + " at line 5, column 40 in fs/settings.toml\n"},
      {"the key unquoted",
       head + "[telegram]\napi_key = " + kSweepKey + "\nchat_id = " + kChatId + "\n", "", "",
       failed + kTomlCause + " at line 4, column 15 in fs/settings.toml\n"},
      {"junk after the key",
       head + "[telegram]\napi_key = \"" + kSweepKey + "\" x\nchat_id = " + kChatId + "\n", "", "",
       failed + kTomlCause + " at line 4, column 39 in fs/settings.toml\n"},
      {"the key alone on a line", head + telegram + kSweepKey + "\n", "", "",
       failed + kTomlCause + " at line 6, column 8 in fs/settings.toml\n"},
      {"the key nested too deep", head + "[telegram]\napi_key = " + deep_value + "\n", "", "",
       failed + "exceeded maximum nesting depth of 256 at line 4, column 266 in "
                "fs/settings.toml\n"},
      {"the key in an array",
       head + "[telegram]\napi_key = [\"" + kSweepKey + "\"]\nchat_id = " + kChatId + "\n", "", "",
       failed + "invalid type: sequence, expected a string for key `telegram.api_key` in "
                "fs/settings.toml\n"},
      {"the key in a table",
       head + "[telegram]\napi_key = { value = \"" + kSweepKey + "\" }\nchat_id = " + kChatId +
           "\n",
       "", "", failed + "invalid type: map, expected a string for key `telegram.api_key`\n"},
      {"the key given as the chat id",
       head + "[telegram]\napi_key = " + kChatId + "\nchat_id = \"" + kSweepKey + "\"\n", "", "",
       failed + "invalid type: string, expected an integer for key `telegram.chat_id` in "
                "fs/settings.toml\n"},
      {"the key as the whole telegram value", head + "telegram = \"" + kSweepKey + "\"\n", "", "",
       failed + "invalid type: string, expected struct Telegram\n"},
      {"the key second in the telegram array",
       head + "telegram = [\"" + kChatId + "\", \"" + kSweepKey + "\"]\n", "", "",
       failed + "invalid type: string, expected an integer for key `telegram[1]` in "
                "fs/settings.toml\n"},
      {"malformed /etc/quorvelrc holding the key", head + telegram, "",
       "[telegram]\napi_key = \"" + std::string(kSweepKey) + "\n",
       failed + kTomlCause + " at line 2, column 37 in ", true},
      {"bad --config path, the key in /etc/quorvelrc", head + telegram,
       "ARGS=(--config /nonexistent/quorvel.toml)\n", telegram,
       failed + "configuration file \"/nonexistent/quorvel.toml\" not found\n"},
      {"--config naming a folder, the key in /etc/quorvelrc", head + telegram,
       "ARGS=(--config /)\n", telegram, failed + "configuration file \"/\" not found\n"},
      {"settings file that is not UTF-8", head + telegram + "# \xFF\n", "", "",
       failed + "stream did not contain valid UTF-8\n"},
      {"/etc/quorvelrc over 1 MiB holding the key", head + telegram, "",
       telegram + "# " + std::string(1024 * 1024, 'x') + "\n",
       failed + "configuration file \"/etc/quorvelrc\" is larger than 1048576 bytes\n"},
      {"the key in PELMAROTIX_TELEGRAM_API_KEY", head,
       "RUN_ENV='PELMAROTIX_TELEGRAM_API_KEY=" + std::string(kSweepKey) + "'\n", "",
       failed + "missing field `api_key`\n"},
      {"the key in PELMAROTIX_TELEGRAM_API_KEY with invalid UTF-8 beside it", head + telegram,
       "RUN_ENV=$'PELMAROTIX_TELEGRAM_API_KEY=" + std::string(kSweepKey) + "\\xff'\n", "",
       failed + "environment variable \"PELMAROTIX_TELEGRAM_API_KEY\" is not valid UTF-8\n"},
      {"the key in a variable whose name is not UTF-8", head + telegram,
       "RUN_ENV=$'PELMAROTIX_TELEGRAM_API_KEY\\xff=" + std::string(kSweepKey) + "'\n", "",
       failed + "environment variable \"PELMAROTIX_TELEGRAM_API_KEY\xEF\xBF\xBD\" is not valid "
                "UTF-8\n"},
      {"the key in PELMAROTIX_TELEGRAM", head + telegram,
       "RUN_ENV='PELMAROTIX_TELEGRAM=" + std::string(kSweepKey) + "'\n", "",
       failed + "invalid type: string, expected struct Telegram\n"},
  };
  // The third argument to run is the content of /etc/quorvelrc. The env string goes to the
  // scenario as shell assignments such as ARGS or RUN_ENV.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.settings, c.env, c.quorvelrc);
    expect_no_secrets(o);
    // The /etc/quorvelrc origin is printed as a relative path of varying depth. So the expected
    // text is matched as a prefix, and only the path's ending is pinned.
    if (c.out_names_etc_quorvelrc) {
      // The origin is the path relative to the scenario's folder: "../../etc/quorvelrc" or so.
      EXPECT_TRUE(matches(o.out, c.out, true)) << o.out;
      EXPECT_TRUE(o.out.ends_with("etc/quorvelrc\n")) << o.out;
    } else {
      EXPECT_TRUE(matches(o.out, c.out, false)) << o.out << "expected:\n" << c.out;
    }
    // Settings failures go to stdout only, so stderr must stay empty.
    EXPECT_EQ(o.err, "");
    // The defaults are used whole: no bot key, so nothing is sent.
    EXPECT_TRUE(o.requests.empty());
  }
}

TEST_F(EndToEnd, DeliveryFailuresNeverShowTheBotKey) {
  // The certificate comes from the fixture's own CA, so the chain is trusted, but it names only
  // wrong.example. The handshake then fails on the name alone.
  const auto wrong_name =
      ca().issue("sweep-wrong-name", {.dns_names = {"wrong.example"}, .ip_addresses = {}});
  struct Case {
    const char* name;
    std::string env;
    WorkFiles files;
    Console console;
    // This counts requests the Bot API server received, not messages the binary meant to send.
    std::size_t requests;  // what the stand-in Bot API received
  };
  const std::string failed = "error sending request: ";
  // A request that is redirected nine times is sent 1 + 9 = 10 times. With twelve redirects, the
  // run stops after the same 10 requests with "too many redirects".
  const std::vector<Case> cases = {
      {"connection refused",
       "NO_STAND_IN=1\n",
       {},
       {"", failed + "connection failed: Connection refused\n"},
       0},
      {"unresolvable host",
       "",
       {{"pre_run.sh", "printf '127.0.0.1 localhost\\n' > /etc/hosts\n"}},
       {"", failed + "name lookup failed: ", true},
       0},
      {"certificate for another name",
       "STAND_IN_ARGS=(--cert '" + wrong_name.cert_path + "' --key '" + wrong_name.key_path +
           "')\n",
       {},
       {"", failed + "TLS handshake failed: certificate verify failed (hostname mismatch)\n"},
       0},
      {"401", "BOT_REPLY=401\n", {}, {}, 1},
      {"404", "BOT_REPLY=404\n", {}, {}, 1},
      {"500", "BOT_REPLY=500\n", {}, {}, 1},
      {"reply head without a body", "BOT_REPLY=head-only\n", {}, {}, 1},
      {"nine redirects repeating the request", "BOT_REPLY=redirect:9:307\n", {}, {}, 10},
      {"too many redirects",
       "BOT_REPLY=redirect:12\n",
       {},
       {"", "error following redirect: too many redirects\n"},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    threshold_expr_ = "available + 1";
    // The empty command means no restart, so each case concerns the single alert message.
    const Outcome o = run(sweep_settings(), c.env, "", c.files);
    expect_no_secrets(o);
    expect_console(o, c.console);
    EXPECT_EQ(o.requests.size(), c.requests);
  }
}

TEST_F(EndToEnd, ProxyFailuresNeverShowTheBotKeyOrTheProxyPassword) {
  TestCa other_ca(certs().path(), "sweep-proxy-ca", "an untrusted CA");
  const auto untrusted =
      other_ca.issue("sweep-proxy-untrusted", {.dns_names = {}, .ip_addresses = {"127.0.0.1"}});
  const auto for_name =
      ca().issue("sweep-proxy-name", {.dns_names = {"proxy.example"}, .ip_addresses = {}});
  // Redirect locations carry the Bot API path with the key, so any printed URL would expose it.
  const std::string key_url_path = "/bot" + std::string(kSweepKey) + "/sendMessage";
  // pre_run.sh expands $work, so the proxy's TLS certificate and key are taken from the run's work
  // folder.
  const std::string mitm = "--cert \"$work/server.pem\" --key \"$work/server.key\"";
  const std::string redirect = "mitm-redirect " + mitm + " --location ";
  const std::string with_password = std::string(kProxyUser) + ":" + kProxyPassword + "@";
  // The user holds %20, and the password is followed by escaped '@', ':', '/' and a 0xFF byte. The
  // password the proxy decodes therefore differs from kProxyPassword and is caught through the
  // recorded Basic values.
  const std::string odd_url =
      std::string("http://swe%20eper:") + kProxyPassword + "%40%3A%2F%FF@127.0.0.1:3128";
  struct Case {
    const char* name;
    std::string env;
    std::string proxy;  // the stand-in proxy's mode and options; "" starts none
    Console console;
    std::size_t requests;
    // Checked against the Basic values found in the proxy's record, which show whether the
    // password was in play.
    bool credentials_sent;  // the proxy must have received a Proxy-Authorization line
    std::string pre_run = "";
  };
  const std::string failed = "error sending request: ";
  const Console auth_required{"", failed + "proxy authentication required\n"};
  // The redirect cases set NO_PROXY for the target, so the refusal comes from a direct connection,
  // not from the proxy.
  const Console refused{"", failed + "connection failed: Connection refused\n"};
  // clang-format off
  const std::vector<Case> cases = {
      {"proxy refuses connections", proxy_env(kProxyUrl), "",
       {"", failed + "proxy connection failed: Connection refused\n"}, 0, false},
      {"407", proxy_env(kProxyUrl), "407", auth_required, 0, true},
      {"tunnels", proxy_env(kProxyUrl), "tunnel", {}, 1, true},
      {"tunnels to a server that answers 401", proxy_env(kProxyUrl) + "BOT_REPLY=401\n", "tunnel",
       {}, 1, true},
      {"tunnels to a server with a certificate for another name",
       proxy_env(kProxyUrl) + "STAND_IN_ARGS=(--cert '" + for_name.cert_path + "' --key '" +
           for_name.key_path + "')\n",
       "tunnel",
       {"", failed + "TLS handshake failed: certificate verify failed (hostname mismatch)\n"}, 0,
       true},
      {"lower-case https_proxy answering 407", "RUN_ENV='https_proxy=" + kProxyUrl + "'\n", "407",
       auth_required, 0, true},
      {"odd characters in the proxy's user and password", proxy_env(odd_url), "407",
       auth_required, 0, true},
      {"unresolvable proxy host", proxy_env("http://" + with_password + "proxy.invalid:3128"), "",
       {"", failed + "proxy name lookup failed: ", true}, 0, false},
      {"unusable proxy scheme: passed over",
       proxy_env("socks5://" + with_password + "127.0.0.1:3128"), "407", {}, 1, false},
      {"unusable proxy variable (not UTF-8): passed over",
       std::string("RUN_ENV=$'HTTPS_PROXY=http://") + kProxyUser + ":" + kProxyPassword +
           "\\xff@127.0.0.1:3128'\n",
       "407", {}, 1, false},
      // Not a URL, so read again with "http://" in front: a proxy at the host "http".
      {"proxy URL with a port out of range",
       proxy_env("http://" + with_password + "127.0.0.1:99999"), "407",
       {"", failed + "proxy name lookup failed: ", true}, 0, false},
      {"https proxy with an untrusted certificate",
       proxy_env("https://" + with_password + "127.0.0.1:8443"), "",
       {"", failed + "proxy TLS handshake failed: certificate verify failed (unable to get local "
                     "issuer certificate)\n"},
       0, false, start_tls_server(untrusted.cert_path, untrusted.key_path)},
      {"https proxy with a certificate for another name",
       proxy_env("https://" + with_password + "127.0.0.1:8443"), "",
       {"", failed + "proxy TLS handshake failed: certificate verify failed (IP address "
                     "mismatch)\n"},
       0, false, start_tls_server(for_name.cert_path, for_name.key_path)},
      {"redirect to a refused URL carrying the key", proxy_env(kProxyUrl, " NO_PROXY=127.0.0.1"),
       redirect + "'https://127.0.0.1:1" + key_url_path + "?" + kSweepKey + "#" + kSweepKey + "'",
       refused, 0, true},
      {"redirect to an unresolvable host named after the key",
       proxy_env(kProxyUrl, " NO_PROXY=.invalid"),
       redirect + "'https://sweep-bot-key-zq9.invalid" + key_url_path + "'",
       {"", failed + "name lookup failed: ", true}, 0, true},
      {"redirect to a URL with the key as user and password",
       proxy_env(kProxyUrl, " NO_PROXY=127.0.0.1"),
       redirect + "'https://" + kSweepKey + "@127.0.0.1:1/'", refused, 0, true},
      {"redirects without end through the proxy", proxy_env(kProxyUrl),
       redirect + "'https://api.telegram.org" + key_url_path + "?again'",
       {"", "error following redirect: too many redirects\n"}, 0, true},
      {"connection closed inside the tunnel", proxy_env(kProxyUrl), "mitm-close " + mitm,
       {"", failed + "reading the reply failed: connection closed before the reply was "
                     "complete\n"},
       0, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder, so the record holds only the request heads from that case's
    // proxy.
    TempDir records;
    const std::string record = records.file("proxy.record");
    std::string pre_run = c.pre_run;
    // Servers from the case's own pre_run lines start first, then the proxy if the case has a
    // mode.
    if (!c.proxy.empty()) pre_run += start_proxy(c.proxy, record);
    threshold_expr_ = "available + 1";
    const Outcome o = run(sweep_settings(), c.env, "", {{"pre_run.sh", pre_run}});
    const std::string seen = read_file(record);
    // The exact credentials the proxy received join the forms that must not show anywhere.
    const std::vector<std::string> sent = basic_credentials_in(seen);
    expect_no_secrets(o, sent);
    expect_console(o, c.console);
    EXPECT_EQ(o.requests.size(), c.requests);
    // The password was in play: the proxy received it.
    EXPECT_EQ(!sent.empty(), c.credentials_sent) << seen;
  }
}

// A bot key given only through the environment (where the settings do not take it) stays
// there: the message goes out with the file's key, and the sender's environment, which keeps
// everything else, never holds it.
TEST_F(EndToEnd, BotKeyInTheEnvironmentNeverReachesTheSender) {
  // The settings file carries the fixture's key, while the environment offers kSweepKey under
  // three spellings of the variable name.
  const std::string key = kSweepKey;
  const Outcome o =
      run(settings_file("available + 1", ""),
          "RUN_ENV='PELMAROTIX_TELEGRAM_API_KEY=" + key + " pelmarotix_telegram_api_key=" + key +
              " PeLmArOtIx_API_KEY=" + key + " HTTPS_PROXY= NO_PROXY=example.org'\n");
  expect_no_secrets(o);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(o.requests.size(), 1u);
  // The request path must hold the file's key, so no environment spelling replaced it.
  EXPECT_NE(o.requests[0].head.find(std::string("/bot") + kBotKey + "/sendMessage"),
            std::string::npos);
  // Only the variables that the settings read stayed behind.
  const std::string entries = std::string(1, '\0') + o.sender_env;
  for (const char* kept : {"PATH=", "HTTPS_PROXY=", "NO_PROXY=example.org", "SSL_CERT_FILE="}) {
    EXPECT_NE(entries.find(std::string(1, '\0') + kept), std::string::npos) << kept;
  }
}

TEST_F(EndToEnd, RestartAndLookupFailuresNeverShowTheBotKey) {
  struct Case {
    const char* name;
    std::string command;
    std::string env;
    std::string err;
    std::size_t requests;
    const char* child_args;  // the systemctl child's arguments, or nullptr when none is run
  };
  // Each undeliverable message adds one such line. A failed restart with both messages lost prints
  // it twice.
  const std::string refused = "error sending request: connection failed: Connection refused\n";
  // A count of 2 is the notice plus the report. A count of 1 is the lone device-not-found message,
  // sent without any restart.
  const std::vector<Case> cases = {
      {"exit 3 with output", "restart",
       "SYSTEMCTL_EXIT=3\nSYSTEMCTL_STDOUT=out\nSYSTEMCTL_STDERR=$'Job failed.\\n'\n", "", 2,
       "args: [restart] [mariadb]\n"},
      {"killed", "restart", "SYSTEMCTL_MODE=kill\nSYSTEMCTL_STDOUT=partial\n", "", 2,
       "args: [restart] [mariadb]\n"},
      {"no run bit", "restart", "SYSTEMCTL_MODE=noexec\n", "", 2, nullptr},
      {"failed restart, undeliverable messages", "restart",
       "SYSTEMCTL_EXIT=1\nSYSTEMCTL_STDERR=fail\nNO_STAND_IN=1\n", refused + refused, 0,
       "args: [restart] [mariadb]\n"},
      {"device not found", "restart", "DEVICE=\n", "", 1, nullptr},
      {"device not found, undeliverable message", "restart", "DEVICE=\nNO_STAND_IN=1\n", refused, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    threshold_expr_ = "available + 1";
    const Outcome o = run(sweep_settings(c.command), c.env);
    expect_no_secrets(o);
    expect_console(o, {"", c.err});
    EXPECT_EQ(o.requests.size(), c.requests);
    // With nullptr, no "args:" line may appear: for "no run bit" and for the device cases, no
    // systemctl ran its script.
    if (c.child_args != nullptr) {
      EXPECT_NE(o.systemctl_log.find(c.child_args), std::string::npos) << o.systemctl_log;
    } else {
      EXPECT_EQ(o.systemctl_log.find("args:"), std::string::npos) << o.systemctl_log;
    }
  }
}

}  // namespace
}  // namespace quorvel::e2e
