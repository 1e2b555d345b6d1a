#include "server/options.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string_view>

#include "proto/bytes.hpp"
#include "proto/config.hpp"
#include "proto/frame.hpp"
#include "proto/packet.hpp"
#include "server/url_list.hpp"

namespace sotto {

namespace {

// A whole-number option: its accepted range and where it goes.
struct Number {
  std::string_view name;
  std::uint64_t min, max;
  std::function<void(ServerOptions&, std::uint64_t)> set;
};

const Number kNumbers[] = {
    {"--threads", 1, 256, [](ServerOptions& o, std::uint64_t n) { o.threads = static_cast<unsigned>(n); }},
    {"--max-sessions", 1, 10'000'000, [](ServerOptions& o, std::uint64_t n) { o.limits.maxSessions = n; }},
    {"--max-sessions-per-identity", 1, 10'000'000,
     [](ServerOptions& o, std::uint64_t n) { o.limits.maxSessionsPerIdentity = n; }},
    {"--max-payload", 1, kMaxFrameLength - Packet::headerSize - kFrameTagSize,
     [](ServerOptions& o, std::uint64_t n) { o.limits.maxPayload = n; }},
    {"--sender-rate", 0, std::uint64_t{1} << 40,
     [](ServerOptions& o, std::uint64_t n) { o.limits.senderBytesPerSecond = n; }},
    {"--sender-burst", 1, std::uint64_t{1} << 40,
     [](ServerOptions& o, std::uint64_t n) { o.limits.senderBurstBytes = n; }},
    {"--sender-packet-rate", 0, 1'000'000'000,
     [](ServerOptions& o, std::uint64_t n) { o.limits.senderPacketsPerSecond = n; }},
    {"--sender-packet-burst", 1, 1'000'000'000,
     [](ServerOptions& o, std::uint64_t n) { o.limits.senderBurstPackets = n; }},
    {"--max-queued-bytes", 1024 * 1024, std::uint64_t{1} << 50,
     [](ServerOptions& o, std::uint64_t n) { o.limits.maxQueuedBytesTotal = n; }},
    {"--max-missed", 1, 1'000'000,
     [](ServerOptions& o, std::uint64_t n) { o.maxMissed = static_cast<std::size_t>(n); }},
    {"--bus-backlog", 1024, std::uint64_t{1} << 40,
     [](ServerOptions& o, std::uint64_t n) { o.busBacklogBytes = static_cast<std::size_t>(n); }},
};

// Decimal digits only: "1e3", "-1", " 4" and "4x" are all refused.
bool setNumber(const Number& number, const std::string& value, ServerOptions& options, std::string& error) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < number.min || n > number.max) {
    error = "option '" + std::string(number.name) + "' wants a whole number from " + std::to_string(number.min) +
            " to " + std::to_string(number.max) + ", not '" + value + "'";
    return false;
  }
  number.set(options, n);
  return true;
}

// A number and one of s, m, h or d: "7d", "90m", "0".
bool setDuration(const std::string& value, ServerOptions& options, std::string& error) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  const std::string_view unit(end, static_cast<std::size_t>(value.data() + value.size() - end));
  const std::uint64_t seconds = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : unit == "d" ? 86400 : 0;
  // Up to about 100 years, so that the milliseconds cannot overflow.
  if (ec != std::errc() || (seconds == 0 && !(unit.empty() && n == 0)) || n > 36500ull * 86400 / std::max<std::uint64_t>(seconds, 1)) {
    error = "option '--keep-history' wants a duration such as 7d, 12h, 30m, 90s or 0, not '" + value + "'";
    return false;
  }
  options.keepHistory = std::chrono::milliseconds(n * seconds * 1000);
  return true;
}

// "ADDRESS:PORT" or "[ADDRESS]:PORT", which --listen does not take.
bool withPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  if (text.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
  std::string address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(address, ec);
  return !ec;
}

using IdentityCommand = ServerOptions::IdentityCommand;

std::optional<IdentityCommand::Kind> identityChange(std::string_view name) {
  if (name == "--allow") return IdentityCommand::Kind::allow;
  if (name == "--revoke") return IdentityCommand::Kind::revoke;
  if (name == "--reinstate") return IdentityCommand::Kind::reinstate;
  return std::nullopt;
}

// Checks and sets what --registration and the commands on identities asked.
bool setMembership(const std::optional<std::string>& registration, const std::optional<std::string>& changeName,
                   const std::optional<std::string>& changeKey, bool list, bool tsv, bool serving,
                   ServerOptions& options, std::string& error) {
  if (registration) {
    if (*registration != "open" && *registration != "closed") {
      error = "--registration wants open or closed, not '" + *registration + "'";
      return false;
    }
    options.registration = *registration == "open" ? Registration::open : Registration::closed;
  }
  if (tsv && !list) {
    error = "--tsv only goes with --list-identities";
    return false;
  }
  if (changeKey && list) {
    error = "--allow, --revoke, --reinstate and --list-identities go one at a time";
    return false;
  }
  if (!changeKey && !list) return true;
  if (serving || registration) {
    error = "--allow, --revoke, --reinstate and --list-identities go with --data-dir or --postgres only";
    return false;
  }
  IdentityCommand& command = *(options.identityCommand = IdentityCommand{});
  command.tabSeparated = tsv;
  if (!changeKey) return true;
  command.kind = *identityChange(*changeName);
  if (!fromHex(*changeKey, command.key.data(), command.key.size())) {
    error = *changeName + " wants a public key of 64 hex digits (what 'sotto --key' prints), not '" + *changeKey + "'";
    return false;
  }
  return true;
}

}  // namespace

std::uint64_t sessionBytes(const Limits& limits) {
  // About 16 KiB of state and kernel buffers for a quiet session, plus the
  // largest frame a client may leave half sent.
  return 16 * 1024 + limits.maxPayload + Packet::headerSize + kFrameTagSize;
}

SessionBound fitToMachine(Limits& limits, std::uint64_t openFiles, std::uint64_t memoryBytes) {
  SessionBound bound = SessionBound::option;
  if (limits.maxSessions == 0) {
    const std::uint64_t usable = openFiles > 2 * kReservedFiles ? openFiles - kReservedFiles : kReservedFiles;
    // Fifteen sixteenths for sessions, the rest for connections owing a hello.
    std::uint64_t sessions = usable - usable / 16;
    bound = SessionBound::openFiles;
    // Half the memory, so that the budget and everything else fit beside.
    if (const std::uint64_t byMemory = memoryBytes / 2 / sessionBytes(limits); memoryBytes > 0 && byMemory < sessions) {
      sessions = std::max<std::uint64_t>(byMemory, 1);
      bound = SessionBound::memory;
    }
    limits.maxSessions = static_cast<std::size_t>(sessions);
  }
  if (limits.maxPending == 0) limits.maxPending = std::max<std::size_t>(256, limits.maxSessions / 16);
  return bound;
}

std::string usage() {
  return "Usage: sotto-server [--listen ADDR] [--data-dir DIR] [--threads N] [--max-sessions N]\n"
         "                   [--max-sessions-per-identity N] [--max-payload BYTES]\n"
         "                   [--max-queued-bytes BYTES] [--metrics ADDR:PORT]\n"
         "                   [--keep-history DURATION] [--max-missed N]\n"
         "                   [--sender-rate BYTES] [--sender-burst BYTES]\n"
         "                   [--sender-packet-rate N] [--sender-packet-burst N]\n"
         "       sotto-server [--data-dir DIR] --enroll USERDIR [--address HOST]\n"
         "       sotto-server --postgres CONNINFO [--data-dir DIR] --import-registry\n"
         "       sotto-server ... --postgres CONNINFO --nats URL[,URL...] [--nats-creds FILE]\n"
         "                   [--nats-ca FILE] [--bus-backlog BYTES]\n"
         "       sotto-server [--data-dir DIR] --public-key | --backup FILE\n"
         "       sotto-server [--data-dir DIR | --postgres CONNINFO] --allow|--revoke|--reinstate KEY\n"
         "       sotto-server [--data-dir DIR | --postgres CONNINFO] --list-identities [--tsv]\n"
         "\n"
         "Relays sotto chat sessions on port 8081.\n"
         "\n"
         "  --listen ADDR      address to listen on (default 0.0.0.0); the port is always 8081\n"
         "  --data-dir DIR     long-term key and identity registry (default ./sotto-data)\n"
         "  --threads N        I/O threads carrying the sessions (default: one per hardware\n"
         "                     thread)\n"
         "  --max-sessions N   signed-in sessions at once (default: what the open-file limit\n"
         "                     and half the memory allow)\n"
         "  --max-sessions-per-identity N\n"
         "                     sessions of one identity at once; the newest past it is\n"
         "                     refused (default 8)\n"
         "  --max-payload BYTES\n"
         "                     largest payload relayed (default 65536); a larger packet is\n"
         "                     dropped and its sender told: \"Your message of N bytes was not\n"
         "                     relayed: this server takes at most M bytes.\"\n"
         "  --sender-rate BYTES\n"
         "                     bytes per second one identity's sessions may send on average\n"
         "                     (default 131072); past it and its burst, they are read no\n"
         "                     faster than that, never cut off. 0: no bound\n"
         "  --sender-burst BYTES\n"
         "                     what one identity may send at once beyond that (default\n"
         "                     4194304)\n"
         "  --sender-packet-rate N\n"
         "                     packets per second one identity may send on average\n"
         "                     (default 256); 0: no bound\n"
         "  --sender-packet-burst N\n"
         "                     packets one identity may send at once beyond that (default\n"
         "                     4096: a paste of thousands of lines goes through at once)\n"
         "  --max-queued-bytes BYTES\n"
         "                     bytes waiting to be written to all sessions together; past\n"
         "                     it, clients whose packets would add much more are not read\n"
         "                     until the queues drain (default 1 GiB)\n"
         "  --keep-history DURATION\n"
         "                     keep what is relayed (in clear, in DIR/history.sqlite3*, or\n"
         "                     with --postgres in the database) this long, and give members what\n"
         "                     they missed when they sign in again: 7d, 12h, 30m, 90s; 0 keeps\n"
         "                     nothing and turns this off (default 7d)\n"
         "  --max-missed N     the most missed messages one sign-in is given, the newest\n"
         "                     (default 10000)\n"
         "  --metrics ADDR:PORT\n"
         "                     answer HTTP on ADDR:PORT ([ADDR]:PORT for IPv6): GET /metrics\n"
         "                     (Prometheus), /healthz and /readyz (default: off)\n"
         "  --enroll USERDIR   instead of serving, write USERDIR/client.conf with a new\n"
         "                     identity registered here, then exit\n"
         "  --address HOST     server address written by --enroll (default 127.0.0.1)\n"
         "  --postgres CONNINFO\n"
         "                     keep the identity registry in PostgreSQL (a libpq connection\n"
         "                     string or URI) instead of DIR/registry.sqlite3; the table is\n"
         "                     made at start if it is missing. Servers that share a database\n"
         "                     share their users. The long-term key stays in DIR\n"
         "  --import-registry  with --postgres: copy the identities of DIR/registry.sqlite3\n"
         "                     into PostgreSQL (those already there are left alone), then exit\n"
         "  --nats URL[,URL...]\n"
         "                     with --postgres: join the cluster of every instance on these\n"
         "                     NATS servers (JetStream on); they relay to each other's sessions.\n"
         "                     nats://USER:PASSWORD@HOST:PORT or nats://TOKEN@HOST:PORT carry\n"
         "                     the bus's credentials; tls://HOST:PORT speaks TLS to it\n"
         "  --nats-creds FILE  the bus's credentials from a private file (mode 600): a NATS\n"
         "                     user credentials file, or one line USER:PASSWORD or TOKEN\n"
         "  --nats-ca FILE     with tls:// URLs: trust the authorities in FILE (PEM) instead\n"
         "                     of the system's\n"
         "  --bus-backlog BYTES\n"
         "                     relayed packets held for the bus through an outage (default\n"
         "                     64 MiB); past half of it while the bus is there, the clients\n"
         "                     are not read until it drains; past it they are dropped, and the\n"
         "                     instances that missed them close their sessions\n"
         "  --public-key       print the public key of DIR's server key, then exit; makes\n"
         "                     no key when there is none\n"
         "  --backup FILE      copy DIR/registry.sqlite3 to FILE, safely while a server\n"
         "                     runs on it, then exit\n"
         "  --registration open|closed\n"
         "                     open (default): any new identity with its proof of work\n"
         "                     registers. closed: only identities allowed with --allow do;\n"
         "                     registered ones still sign in\n"
         "\n"
         "Identities (beside running servers, on DIR/registry.sqlite3 or --postgres; each\n"
         "running server applies a change within 2 s; KEY is 64 hex digits, as\n"
         "'sotto --key' prints it):\n"
         "  --allow KEY        let KEY register once with its proof of work, even while\n"
         "                     registration is closed\n"
         "  --revoke KEY       refuse KEY from now on, and close its sessions on every server\n"
         "  --reinstate KEY    undo --revoke: KEY signs in again (or may register, if it\n"
         "                     never did)\n"
         "  --list-identities  every identity: key, state (registered, allowed, revoked),\n"
         "                     first and last seen (UTC; last seen is written every 5 s)\n"
         "  --tsv              with --list-identities: one line each, tab-separated: key,\n"
         "                     state, first seen, last seen (Unix seconds, empty if never)\n"
         "\n"
         "  --help             show this text\n"
         "  --version          show the version\n";
}

std::optional<ServerOptions> parseOptions(int argc, const char* const* argv, std::string& error) {
  ServerOptions options;
  std::optional<std::string> natsUrls;
  std::optional<std::string> keepHistory;
  bool sawAddress = false;
  bool sawBusOption = false;
  bool sawListen = false;
  std::optional<std::string> registration, changeName, changeKey;
  bool listIdentities = false, tsv = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--import-registry") {
      options.importRegistry = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    if (arg == "--public-key") {
      options.printPublicKey = true;
      continue;
    }
    if (arg == "--list-identities" || arg == "--tsv") {
      (arg == "--tsv" ? tsv : listIdentities) = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    std::string* target = nullptr;
    if (name == "--listen") target = &options.listenAddress;
    else if (name == "--data-dir") target = &options.dataDir;
    else if (name == "--address") target = &options.enrollAddress;
    else if (name == "--enroll") target = &options.enrollDir.emplace();
    else if (name == "--postgres") target = &options.postgres.emplace();
    else if (name == "--nats") target = &natsUrls.emplace();
    else if (name == "--keep-history") target = &keepHistory.emplace();
    else if (name == "--backup") target = &options.backupFile.emplace();
    else if (name == "--metrics") target = &options.metrics.emplace();
    else if (name == "--registration") target = &registration.emplace();
    else if (identityChange(name)) {
      if (changeKey) {
        error = "--allow, --revoke, --reinstate and --list-identities go one at a time";
        return std::nullopt;
      }
      changeName = std::string(name);
      target = &changeKey.emplace();
    }
    else if (name == "--nats-creds") target = &options.busAccess.credsFile;
    else if (name == "--nats-ca") target = &options.busAccess.caFile;
    sawBusOption |= name == "--bus-backlog" || name == "--nats-creds" || name == "--nats-ca";
    const auto number = std::find_if(std::begin(kNumbers), std::end(kNumbers),
                                     [&](const Number& n) { return n.name == name; });
    if (!target && number == std::end(kNumbers)) {
      error = "unknown option '" + std::string(arg) + "'";
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argc) {
        error = "option '" + std::string(name) + "' needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (value->empty()) {
      error = "option '" + std::string(name) + "' needs a non-empty value";
      return std::nullopt;
    }
    if (!target) {
      if (!setNumber(*number, *value, options, error)) return std::nullopt;
      continue;
    }
    *target = *value;
    sawAddress |= name == "--address";
    sawListen |= name == "--listen";
  }
  if (options.help || options.version) return options;
  boost::system::error_code ec;
  boost::asio::ip::make_address(options.listenAddress, ec);
  if (ec) {
    error = withPort(options.listenAddress)
                ? "--listen takes an address without a port, not '" + options.listenAddress +
                      "': the port is always " + std::to_string(kServerPort)
                : "'" + options.listenAddress + "' is not an IP address";
    return std::nullopt;
  }
  // Each reads the data directory and exits; nothing else they could do.
  const int readers = int{options.printPublicKey} + int{options.backupFile.has_value()};
  const int others = int{options.importRegistry} + int{options.enrollDir.has_value()} +
                     int{options.postgres.has_value()} + int{sawListen} + int{natsUrls.has_value()} +
                     int{options.metrics.has_value()} + int{listIdentities} + int{changeKey.has_value()};
  if (readers > 1 || (readers == 1 && others > 0)) {
    error = "--public-key and --backup each go with --data-dir only; back up PostgreSQL with pg_dump";
    return std::nullopt;
  }
  if (keepHistory && !setDuration(*keepHistory, options, error)) return std::nullopt;
  if (!setMembership(registration, changeName, changeKey, listIdentities, tsv,
                     options.enrollDir || options.importRegistry || sawListen || natsUrls, options, error))
    return std::nullopt;
  if (sawAddress && !options.enrollDir) {
    error = "--address only goes with --enroll";
    return std::nullopt;
  }
  if (options.metrics && (options.enrollDir || options.importRegistry)) {
    error = "--metrics only goes with serving";
    return std::nullopt;
  }
  if (options.importRegistry && (!options.postgres || options.enrollDir || sawListen)) {
    error = "--import-registry goes with --postgres and --data-dir only";
    return std::nullopt;
  }
  if (natsUrls) {
    options.nats = splitUrls(*natsUrls);
    if (options.nats.empty()) {
      error = "--nats wants URL[,URL...], not '" + *natsUrls + "'";
      return std::nullopt;
    }
    if (!options.postgres) {
      error = "--nats needs --postgres: the instances of a cluster share one registry";
      return std::nullopt;
    }
  }
  if (sawBusOption && !natsUrls) {
    error = "--bus-backlog, --nats-creds and --nats-ca only go with --nats";
    return std::nullopt;
  }
  if (options.enrollAddress.size() > Config::maxAddressLength) {
    error = "the address for --enroll is longer than 255 bytes";
    return std::nullopt;
  }
  return options;
}

}  // namespace sotto
