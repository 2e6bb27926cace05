// The real holvaned binary, started as a user starts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/command.h"
#include "base/private_file.h"
#include "derp/nodekey.h"
#include "holvane/v1/daemon.grpc.pb.h"
#include "holvane/v1/diagnostics.grpc.pb.h"
#include "holvaned/route_scan.h"
#include "ipc/grpc_conn.h"
#include "ipc/handshake.h"
#include "ipc/key.h"
#include "testsupport/child_process.h"
#include "testsupport/full_disk.h"
#include "testsupport/reaper.h"
#include "testsupport/temp_dir.h"

namespace holvane::daemon {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using namespace std::chrono_literals;

// Runs the built daemon as a child process, with its state, socket and IPC key under a temporary
// folder of the test's own, and judges it by exit status, output, files and RPC replies. Tests
// that expect it to serve use startReady, then channel or a raw socket, then a stop signal; tests
// that expect it to fail use start and wait for the end. The status tells the stages apart: 2 for
// bad options or logging, 1 for a key or socket that cannot be used, 0 after a stop signal.
class Holvaned : public ::testing::Test {
 protected:
  // The extras come last because a flag given twice takes its later value: a test can pass
  // "-log-format json" and override the text form set here. Text is the default because logged()
  // and the searches expect plain lines.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"-state-dir", state_.string(), "-socket",     socket_.string(),
                                  "-ipc-key",   key_.string(),   "-log-format", "text"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Returns without waiting, for runs that are meant to end or to block during start-up.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> extra = {}) {
    return std::make_unique<ChildProcess>(HOLVANED_PATH, args(std::move(extra)));
  }

  // Starts the daemon and waits until it serves.
  std::unique_ptr<ChildProcess> startReady(std::vector<std::string> extra = {}) {
    auto p = start(std::move(extra));
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // caller gets the process even when the line did not come.
    EXPECT_TRUE(p->WaitForOutput("Daemon ready. Waiting for IPC commands.")) << p->Output();
    return p;
  }

  // Gives null when the dial fails, after recording the failure.
  std::shared_ptr<grpc::Channel> channel(const ipc::IPCKey& key) {
    auto ch = ipc::DialChannel(Context::Background(), socket_.string(), key);
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().Text());
    return ch ? *ch : nullptr;
  }

  // Returns what follows the prefix up to the next blank or line feed, from the first match, or ""
  // if there is none: "DERP node key: nodekey:ab (state: x)" gives "nodekey:ab". The prefix is
  // used as a regular expression, so it must hold no special characters.
  static std::string logged(const std::string& output, const std::string& prefix) {
    std::smatch m;
    std::regex re(prefix + "([^ \n]+)");
    return std::regex_search(output, m, re) ? m[1].str() : "";
  }

  // Declared first because the paths below are built from it as the members are initialised in
  // order.
  testsupport::TempDir tmp_{"holvaned-test"};
  fs::path dir_ = tmp_.Path();
  // The folders state, run and config do not exist yet; a first start has to make them.
  fs::path state_ = dir_ / "state";
  fs::path socket_ = dir_ / "run" / "holvaned.sock";
  fs::path key_ = dir_ / "config" / "ipc.key";
};

TEST_F(Holvaned, FirstStartCreatesBothKeysAndLaterStartsKeepThem) {
  auto first = startReady();
  first->Signal(SIGTERM);
  // Output is read after the process has ended, so that the last lines are in it.
  ASSERT_EQ(first->Wait(), 0);
  std::string out1 = first->Output();
  std::string vpnKey = logged(out1, "VPN public key: ");
  std::string nodeKey = logged(out1, "DERP node key: ");
  // A WireGuard key has 32 bytes, and base64 turns these into 44 characters, padding included.
  EXPECT_EQ(vpnKey.size(), 44u) << out1;
  EXPECT_EQ(nodeKey.substr(0, 8), "nodekey:") << out1;
  EXPECT_NE(out1.find("(state: " + (state_ / "wg.key").string() + ")"), std::string::npos);
  EXPECT_NE(out1.find("IPC socket: " + socket_.string()), std::string::npos);
  EXPECT_NE(out1.find("Control plane: https://"), std::string::npos);
  EXPECT_NE(out1.find("Shutting down..."), std::string::npos);
  EXPECT_TRUE(fs::exists(state_ / "wg.key"));
  EXPECT_TRUE(fs::exists(state_ / "derp.key"));
  EXPECT_TRUE(fs::exists(key_));

  auto second = startReady();
  // The other stop signal this time, so both are seen to end the daemon with status 0.
  second->Signal(SIGINT);
  ASSERT_EQ(second->Wait(), 0);
  EXPECT_EQ(logged(second->Output(), "VPN public key: "), vpnKey);
  EXPECT_EQ(logged(second->Output(), "DERP node key: "), nodeKey);
}

TEST_F(Holvaned, StartUpOrderAndLineForms) {
  // The text form from args() comes earlier on the command line, so json wins.
  auto p = startReady({"-log-format", "json"});
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0);
  std::string out = p->Output();
  size_t vpn = out.find("VPN public key"), derpKey = out.find("DERP node key"), sock = out.find("IPC socket:"),
         ready = out.find("Daemon ready.");
  // A line that is missing gives npos, the largest value, and then fails as the left side of one
  // of these comparisons. The ready line is on no left side, but startReady has already waited for
  // it.
  EXPECT_LT(vpn, derpKey);
  EXPECT_LT(derpKey, sock);
  EXPECT_LT(sock, ready);
  EXPECT_NE(out.find(R"({"component":"daemon","event":)"), std::string::npos) << out;
}

// Logging is set up before the first key is loaded, so a bad setting ends the run with status 2
// and leaves no key behind. The message goes straight to standard error, as there is no log to
// write it to yet.
TEST_F(Holvaned, BadLoggingStopsBeforeAnyKeyFile) {
  auto badLevel = start({"-log-level", "loud"});
  EXPECT_EQ(badLevel->Wait(), 2);
  EXPECT_EQ(badLevel->Stderr(), "configure logging: invalid log level \"loud\" (want debug, info, warn, or error)\n");
  EXPECT_FALSE(fs::exists(state_ / "wg.key"));

  fs::path logFile = dir_ / "logs" / "daemon.log";
  auto badFormat = start({"-log-format=xml", "-log-file", logFile.string()});
  EXPECT_EQ(badFormat->Wait(), 2);
  EXPECT_EQ(badFormat->Stderr(), "configure logging: invalid log format \"xml\" (want json or text)\n");
  EXPECT_TRUE(fs::exists(logFile));  // the file is opened before the format is checked
  EXPECT_FALSE(fs::exists(state_ / "wg.key"));
}

TEST_F(Holvaned, LogFileIsPrivateAndAppendedTo) {
  fs::path logFile = dir_ / "logs" / "a" / "daemon.log";
  // Two runs on one file, to see that the second appends instead of starting afresh.
  for (int i = 0; i < 2; i++) {
    auto p = startReady({"-log-file", logFile.string()});
    p->Signal(SIGTERM);
    ASSERT_EQ(p->Wait(), 0);
  }
  struct stat st;
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner writes, the group
  // reads, others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The outer of the two folders the daemon had to make, so the parents it creates are private as
  // well.
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string content = ReadWholeFile(logFile).value();
  size_t first = content.find("Daemon ready.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(content.find("Daemon ready.", first + 1), std::string::npos);  // both runs, appended
}

// A log file on a full disk: the daemon serves all the same, and standard
// error says once that the file's writes fail, not once a line.
TEST_F(Holvaned, ALogFileOnAFullDiskIsSaidOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  auto disk = testsupport::FullDisk::Mount((dir_ / "disk").string());
  ASSERT_TRUE(disk) << disk.error().Text();
  const std::string logFile = (*disk)->Join("daemon.log");
  // Filled before the start, so that the log's writes fail from the first line on.
  ASSERT_TRUE((*disk)->Fill());
  auto p = startReady({"-log-file", logFile});
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0);
  const std::string said = "log write failed: write " + logFile +
                           ": no space left on device (lines are lost until a write succeeds; said once)\n";
  const std::string err = p->Stderr();
  // Finds the notice once, then searches again from one character further on, where it must not
  // turn up a second time.
  size_t first = err.find(said);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(said, first + 1), std::string::npos) << err;
  // Log lines still reach standard error while the file takes none.
  EXPECT_NE(err.find("Shutting down..."), std::string::npos) << err;
  // The substitute text keeps a file that could not be read apart from one that is empty, as
  // wanted here.
  EXPECT_EQ(ReadWholeFile(logFile).value_or("<unread>"), "");
}

TEST_F(Holvaned, OptionErrorsAndHelp) {
  auto unknown = start({"-bogus"});
  EXPECT_EQ(unknown->Wait(), 2);
  // rfind with position 0 looks at the start alone, so the error must be the very first thing
  // printed, with the usage text right after it.
  EXPECT_EQ(unknown->Stderr().rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << unknown->Stderr();
  EXPECT_NE(unknown->Stderr().find("  -wg-listen-port int\n"), std::string::npos);

  // Ports end at 65535, so 70000 is refused while the options are parsed.
  auto port = start({"-wg-listen-port", "70000"});
  EXPECT_EQ(port->Wait(), 2);
  EXPECT_NE(port->Stderr().find("invalid value \"70000\" for flag -wg-listen-port: value out of range"),
            std::string::npos);

  // Started without args(), so that the help flag stands alone. The list goes to standard error
  // even though asking for help counts as success.
  auto help = std::make_unique<ChildProcess>(HOLVANED_PATH, std::vector<std::string>{"-help"});
  EXPECT_EQ(help->Wait(), 0);
  std::string list = help->Stderr();
  // Each entry is matched with its layout and closing line feed, so a changed default or an added
  // word fails here.
  for (const char* line : {
           "  -allow-local-relays\n    \tAllow DERP relays on this host's own addresses (loopback, its interfaces', "
           "the tunnel's), link-local, unspecified or multicast addresses (local labs and tests)\n",
           "  -control-url string\n    \tControl plane URL (default \"https://",
           "  -disable-ice\n    \tDisable SignalDO/ICE direct path attempts; DERP remains available (diagnostic / "
           "constrained-network smoke)\n",
           "  -ipc-key string\n    \tIPC HMAC key path (default: current user's config directory)\n",
           "  -ipc-uid int\n    \tOnly accept IPC from this UID and transfer socket ownership (macOS root helper) "
           "(default -1)\n",
           "  -log-format string\n    \tRuntime log format: json or text (default \"json\")\n",
           "  -log-level string\n    \tLog level: debug, info, error (default \"info\")\n",
           "  -log-file string\n    \tOptional append-only runtime log file\n",
           "  -wg-endpoint string\n    \tPublic host:port hint for our wg endpoint sent to control on register "
           "(empty = none)\n",
       }) {
    EXPECT_NE(list.find(line), std::string::npos) << line;
  }
  // Options are parsed before anything touches the disk, so not even the two runs that were given
  // this state folder have made it.
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(Holvaned, UnusableKeyFileEndsWithStatusOne) {
  // No daemon has run yet, so the test makes the state folder itself before placing a file in it.
  ASSERT_TRUE(MakePrivateDirs(state_));
  ASSERT_TRUE(WritePrivateFile(state_ / "wg.key", "short\n"));
  auto p = start();
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Output().find("Load WireGuard key (" + (state_ / "wg.key").string() + "): wg: "), std::string::npos)
      << p->Output();

  ASSERT_TRUE(WritePrivateFile(state_ / "wg.key", ""));
  // With the unusable file gone the daemon makes a new WireGuard key and gets as far as the DERP
  // key, which is loaded second.
  fs::remove(state_ / "wg.key");
  // The hex holds a single byte, which is why the size is what gets refused.
  ASSERT_TRUE(WritePrivateFile(state_ / "derp.key", "privkey:00\n"));
  auto d = start();
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_NE(d->Output().find("Load DERP node key (" + (state_ / "derp.key").string() +
                             "): parse derp node key: key hex has the wrong size"),
            std::string::npos)
      << d->Output();
}

// Odd things in the place of a key file: each is refused at once with the
// file's own line and status 1; nothing blocks, nothing is written through.
TEST_F(Holvaned, KeyFilesThatAreNotRegularFilesAreRefused) {
  struct Case {
    const char* name;
    fs::path path;
    // {p} stands for the path and is filled in when the case runs, as the temporary path is not
    // known in advance.
    std::string want;  // the start of the line, then the path's own cause
  };
  const Case cases[] = {
      {"FIFO at wg.key", state_ / "wg.key", "Load WireGuard key ({p}): wg: read {p}: open {p}: not a regular file"},
      {"FIFO at derp.key", state_ / "derp.key",
       "Load DERP node key ({p}): read derp node key: open {p}: not a regular file"},
      {"FIFO at the IPC key", key_, "IPC listen: read ipc key {p}: open {p}: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, so the FIFO is the one odd file and the keys loaded before it
    // are made anew.
    fs::remove_all(dir_);
    ASSERT_TRUE(MakePrivateDirs(c.path.parent_path()));
    // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a daemon
    // that opened it that way would hang instead of ending with status 1.
    ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    auto p = start();
    EXPECT_EQ(p->Wait(), 1);
    std::string want = std::regex_replace(c.want, std::regex(R"(\{p\})"), c.path.string());
    EXPECT_NE(p->Output().find(want), std::string::npos) << p->Output();
  }

  // A dangling link at derp.key: its target is never created with the key.
  fs::remove_all(dir_);
  ASSERT_TRUE(MakePrivateDirs(state_));
  fs::path target = dir_ / "elsewhere" / "derp.key";
  // The target's folder exists, so a write through the link would succeed. That makes the missing
  // target below proof that none was tried.
  ASSERT_TRUE(MakePrivateDirs(target.parent_path()));
  fs::create_symlink(target, state_ / "derp.key");
  auto p = start();
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Output().find("Load DERP node key (" + (state_ / "derp.key").string() + "): read derp node key: open "),
            std::string::npos)
      << p->Output();
  EXPECT_FALSE(fs::exists(target));
}

// A stop signal while start-up waits (here for a reader of a FIFO in the
// place of the log file) ends the process at once with status 0.
TEST_F(Holvaned, StopSignalDuringStartUpEndsTheProcess) {
  // Opening a FIFO for writing waits for a reader, so the daemon stops while it sets up its log,
  // after its shutdown task has started.
  fs::path fifo = dir_ / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = start({"-log-file", fifo.string()});
  // Once the daemon holds its stop signals for its shutdown task (its very
  // first step), a signal is its to handle; before, the system's default
  // would end it.
  auto stopSignalsHeld = [&] {
    // Linux shows the blocked signals of the process's main thread here as a hexadecimal mask.
    std::ifstream status("/proc/" + std::to_string(p->Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      // Signal n is bit n - 1. SIGTERM is 15, so a mask of 4002, with SIGINT and SIGTERM blocked,
      // shifted right by 14 gives 1. The 7 skips "SigBlk:", and stoull passes over the blank space
      // after it.
      if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    // Typed like the other return, because a lambda without a declared result needs both to agree.
    // It covers a process that is already gone.
    return 0ull;
  };
  // Waits 10 s at most, 500 times 20 ms.
  for (int i = 0; i < 500 && !stopSignalsHeld(); i++) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stopSignalsHeld());
  // The signals are held before the log file is opened; this gives the daemon time to get from
  // there to the FIFO.
  std::this_thread::sleep_for(200ms);
  // A wait of 0 ms only asks whether the process has ended.
  EXPECT_FALSE(p->Wait(0ms)) << "start-up should wait for the FIFO";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(5s), 0);
  EXPECT_NE(p->Output().find("Shutting down..."), std::string::npos) << p->Output();
}

// First starts on one empty state folder at the same moment: one node key
// and one WireGuard key on disk, and every daemon logs the same two keys.
// HOLVANE_RACE_ROUNDS repeats it (default 3 rounds).
TEST_F(Holvaned, RacingFirstStartsEndWithOneIdentity) {
  constexpr int kDaemons = 8;
  const char* env = std::getenv("HOLVANE_RACE_ROUNDS");
  // Text that is no number counts as 0 and is raised to 1, so at least one round runs.
  const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 3;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Without this the later rounds would find the keys of the round before, and nothing would
    // race.
    fs::remove_all(state_);
    std::vector<std::unique_ptr<ChildProcess>> daemons;
    for (int i = 0; i < kDaemons; i++) {
      // Each on its own socket, so that all of them get as far as serving.
      fs::path sock = dir_ / "run" / ("d" + std::to_string(i) + ".sock");
      // Built by hand instead of with args(), which would give all of them the same socket. The
      // state folder and the IPC key stay shared, as these are what the daemons race for.
      daemons.push_back(std::make_unique<ChildProcess>(
          HOLVANED_PATH, std::vector<std::string>{"-state-dir", state_.string(), "-socket", sock.string(), "-ipc-key",
                                                  key_.string(), "-log-format", "text"}));
    }
    // Equal keys fall together in a set, so its size is the number of different identities seen.
    std::set<std::string> vpnKeys, nodeKeys;
    for (auto& d : daemons) {
      EXPECT_TRUE(d->WaitForOutput("Daemon ready.")) << d->Output();
      d->Signal(SIGTERM);
      EXPECT_EQ(d->Wait(), 0);
      vpnKeys.insert(logged(d->Output(), "VPN public key: "));
      nodeKeys.insert(logged(d->Output(), "DERP node key: "));
    }
    // One entry means that all eight agree. A daemon that logged no key would add an empty text
    // and make it two.
    ASSERT_EQ(vpnKeys.size(), 1u);
    ASSERT_EQ(nodeKeys.size(), 1u);
    // This call would create a missing key, but a fresh one would not match the logged text
    // compared below.
    auto onDisk = derp::LoadOrCreateNodeKey((state_ / "derp.key").string());
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(derp::NodeKeyText(derp::PublicOf(*onDisk)), *nodeKeys.begin());
    // Nothing but the two key files: no temporary file was left behind.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(state_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"derp.key", "wg.key"}));
  }
}

// A client whose answer's line feed comes in a write of its own, 50 ms
// after the JSON: the daemon still serves its RPC stream.
TEST_F(Holvaned, AnswerLineFeedInALaterWriteIsServed) {
  auto p = startReady();
  auto key = ipc::LoadKey(key_.string()).value();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, and one byte less than its size is copied, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The greeting has a fixed length: 10 bytes before the nonce, 32 of nonce and 3 after it.
  char challenge[45];
  size_t got = 0;
  // A stream socket may hand over the greeting in pieces, so reading goes on until all 45 bytes
  // are there, and no further. A closed connection reads as 0 and fails the check.
  while (got < sizeof challenge) {
    ssize_t n = ::read(fd, challenge + got, sizeof challenge - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  std::string nonce(challenge + 10, 32);
  // The line feed that ends the answer is left out here and sent by itself after the pause.
  std::string answer = "{\"hmac\":\"" + ipc::ComputeHMAC(key, nonce) + "\"}";
  ASSERT_EQ(::write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::write(fd, "\n", 1), 1);
  // The handshake is done, and the same connection now carries gRPC.
  auto ch = ipc::ChannelFromConn(ipc::Conn(fd));
  ASSERT_TRUE(ch) << ch.error().Text();
  auto diag = v1::DaemonDiagnosticsService::NewStub(*ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  v1::PingResponse pong;
  EXPECT_TRUE(diag->Ping(&ctx, v1::PingRequest(), &pong).ok());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(Holvaned, SocketHeldByAnotherDaemonEndsWithStatusOne) {
  auto first = startReady();
  // Both use the same state folder and keys, which the second loads without trouble; it fails when
  // it comes to listen on the socket.
  auto second = start();
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Output().find("IPC listen: listen named pipe " + socket_.string()), std::string::npos)
      << second->Output();
  // The first daemon must still be running, undisturbed by the second, to end on this signal with
  // status 0.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(Holvaned, RpcsThroughTheAuthenticatedSocket) {
  auto p = startReady();
  auto key = ipc::LoadKey(key_.string()).value();

  auto diag = v1::DaemonDiagnosticsService::NewStub(channel(key));
  grpc::ClientContext pingCtx;
  v1::PingResponse pong;
  EXPECT_TRUE(diag->Ping(&pingCtx, v1::PingRequest(), &pong).ok());

  auto daemonStub = v1::DaemonService::NewStub(channel(key));
  grpc::ClientContext profileCtx;
  v1::GetLocalProfileResponse profile;
  ASSERT_TRUE(daemonStub->GetLocalProfile(&profileCtx, v1::GetLocalProfileRequest(), &profile).ok());
  // The profile must show the key pair that start-up loaded and logged, not another one.
  EXPECT_EQ(profile.profile().public_key(), logged(p->Output(), "VPN public key: "));
  EXPECT_FALSE(profile.profile().enrolled());

  // Another key: the daemon hangs up after the handshake, so the call fails
  // as a broken connection.
  ipc::IPCKey wrong = key;
  // One flipped bit keeps the key's length right and makes it a different key.
  wrong[0] ^= 1;
  auto ch = ipc::DialChannel(Context::Background(), socket_.string(), wrong);
  // The dial may already report the refusal, or it may succeed and leave the first call to find
  // the connection closed. Either is accepted.
  if (ch) {
    auto stub = v1::DaemonDiagnosticsService::NewStub(*ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    v1::PingResponse r;
    EXPECT_EQ(stub->Ping(&ctx, v1::PingRequest(), &r).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(Holvaned, TerminateWhileAClientIsConnectedEndsWithStatusZero) {
  auto p = startReady();
  auto key = ipc::LoadKey(key_.string()).value();
  auto ch = channel(key);
  ASSERT_TRUE(ch);
  // A second client sits in the middle of its handshake and never answers.
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Both connections are open at this point. The shutdown task ends the process without waiting
  // for either, so neither the idle client nor the unfinished handshake can delay it.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_NE(p->Output().find("Shutting down..."), std::string::npos);
  // The connected client sees its connection closed.
  auto stub = v1::DaemonDiagnosticsService::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  v1::PingResponse r;
  // The kernel closed the socket along with the process and nobody listens on the path any more,
  // so the call fails as unavailable instead of running into its deadline.
  EXPECT_EQ(stub->Ping(&ctx, v1::PingRequest(), &r).error_code(), grpc::StatusCode::UNAVAILABLE);
  ::close(raw);
}

// A route inside the VPN pool on the machine: the daemon warns once per
// route line, then once in closing.
TEST_F(Holvaned, WarnsAboutRoutesInsideTheVPNPool) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The process id keeps test runs at the same time from using one name.
  std::string ns = "hv-pool-" + std::to_string(::getpid());
  ASSERT_TRUE(RunCommand("/sbin/ip", {"netns", "add", ns}));
  // Registered as soon as it exists, and forgotten only once its deletion has succeeded.
  testsupport::WatchNetns(ns);
  // A destructor, so that the namespace is deleted also when an ASSERT leaves the test early. It
  // is declared before the child process and therefore runs after the child is gone.
  struct Cleanup {
    std::string ns;
    ~Cleanup() {
      if (RunCommand("/sbin/ip", {"netns", "del", ns})) testsupport::ForgetNetns(ns);
    }
  } cleanup{ns};
  // Puts the command inside the namespace, so the machine's own links and routes are not touched.
  auto inNs = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"netns", "exec", ns});
    return RunCommand("/sbin/ip", a);
  };
  // This kernel has no dummy links; a veth pair inside the namespace serves.
  ASSERT_TRUE(inNs({"/sbin/ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
  // Both ends of the pair are brought up, as a veth link carries nothing while its peer is down.
  ASSERT_TRUE(inNs({"/sbin/ip", "link", "set", "d0", "up"}));
  ASSERT_TRUE(inNs({"/sbin/ip", "link", "set", "d1", "up"}));
  ASSERT_TRUE(inNs({"/sbin/ip", "route", "add", "198.18.0.0/16", "dev", "d0"}));
  ASSERT_TRUE(inNs({"/sbin/ip", "route", "add", "198.19.7.0/24", "dev", "d0"}));

  std::vector<std::string> a = {"netns", "exec", ns, HOLVANED_PATH};
  for (const auto& s : args()) a.push_back(s);
  // ip replaces itself with the daemon inside the namespace, so the signal and the exit status
  // below are the daemon's own.
  ChildProcess p("/sbin/ip", a);
  bool ready = p.WaitForOutput("Daemon ready.");
  p.Signal(SIGTERM);
  auto status = p.Wait();
  // Checked only after the daemon has been stopped and waited for, so a failure shows its complete
  // output.
  ASSERT_TRUE(ready) << p.Output();
  EXPECT_EQ(status, 0);
  std::string out = p.Output();
  EXPECT_NE(out.find("WARN: VPN pool 198.18.0.0/15 may conflict with existing route: 198.18.0.0/16 dev d0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN: VPN pool 198.18.0.0/15 may conflict with existing route: 198.19.7.0/24 dev d0"),
            std::string::npos);
  const std::string closing = "WARN: tunnel will still come up";
  size_t once = out.find(closing);
  ASSERT_NE(once, std::string::npos);
  EXPECT_EQ(out.find(closing, once + 1), std::string::npos);
  // The last of the route warnings must come before the closing line.
  EXPECT_LT(out.rfind("may conflict with existing route"), once);
}

TEST_F(Holvaned, NoPoolRouteNoWarning) {
  auto p = startReady();
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0);
  // The daemon read this machine's real routes, so the same scan is made here: where it finds a
  // conflict, the warning was right and the test has nothing to say.
  if (!detectVPNSubnetConflicts().empty()) GTEST_SKIP() << "this machine has a route inside the pool";
  EXPECT_EQ(p->Output().find("WARN: tunnel will still come up"), std::string::npos);
}

}  // namespace
}  // namespace holvane::daemon
