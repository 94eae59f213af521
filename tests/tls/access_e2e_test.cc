// The built daemon with an access policy and an audit file: calls allowed and refused by
// identity, method and subject (program, unit, path), the insecure configuration, the audit
// line of each call field by field, rotation, an unwritable audit file, and a policy replaced
// while the daemon runs. Certificates come from the pki helper; the daemon is the real one.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tests/tls/pki.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"
#include "tls/testing/tls_client.h"

namespace vorrel::testing {
namespace {

using tls::testing::ClientOptions;
using tls::testing::TlsClient;

constexpr Duration kBound{20000};

const std::vector<std::string> kSettingsEnv = {
    "PORT", "ADDRESS", "TLS", "TLS.INSECURE", "TLS.CA", "TLS.CERT", "TLS.KEY", "TLS.CRL",
    "TLS.RELOAD", "ACCESS.POLICY", "AUDIT.PATH", "LOGGING", "LOGGING.LOGLEVEL", "LOGGING.JSON",
    "PATH"};

// Records by hand: field 1 and 2 of a record, as the schema numbers them.
std::string Field(uint8_t tag, std::string_view bytes) { return LengthDelimited(tag, bytes); }
std::string Command(const std::string& name, const std::vector<std::string>& args) {
  std::string out = Field(0x0a, name);
  for (const std::string& a : args) out += Field(0x12, a);
  return out;
}
std::string ExecStart(const std::string& program, const std::vector<std::string>& args) {
  return Field(0x0a, Command(program, args));
}

// An Error packet's payload: the code as 8 bytes, big-endian, then the text.
std::string ErrorPayload(int code, const std::string& text) {
  return std::string(7, '\0') + static_cast<char>(code) + text;
}

std::string ReadAll(const std::string& path) {
  auto r = RunProgram({"cat", path});
  return r.ok() ? r->out : "";
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Puts `contents` at `path` as a deployment tool does: written beside it, renamed over it.
void Replace(const std::string& path, const std::string& contents) {
  std::string tmp = path + ".new";
  FILE* f = ::fopen(tmp.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::fwrite(contents.data(), 1, contents.size(), f), contents.size());
  ASSERT_EQ(::fclose(f), 0);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

class Guarded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()); }
  void TearDown() override {
    if (daemon_ != nullptr) {
      daemon_->Kill(SIGKILL);
      (void)daemon_->Wait(kBound);
    }
  }

  // Starts the daemon with mutual TLS (or insecure) and `extra` configuration lines, its PATH
  // fixed so that program names resolve the same on every host.
  void Start(const std::string& extra, bool insecure = false, const std::string& tls_extra = "") {
    port_ = FreeLoopbackPort();
    std::string config = "[tls]\n";
    if (insecure) {
      config += "insecure = true\n";
    } else {
      config += "ca = \"" + pki_->Path("ca.crt") + "\"\ncert = \"" + pki_->Path("vorrel.crt") +
                "\"\nkey = \"" + pki_->Path("vorrel.key") + "\"\n";
    }
    config += tls_extra + extra;
    const std::string path = dir_.WriteFile("config.toml", config);
    RunOptions options({VorrelBinary(), "--config", path, "--address", "127.0.0.1", "--port",
                        std::to_string(port_)});
    options.env = EnvironWithout(kSettingsEnv);
    options.env->push_back("PATH=/usr/bin:/bin");
    options.cwd = dir_.path();
    options.timeout = kBound;
    auto process = Process::Start(options);
    ASSERT_TRUE(process.ok()) << process.error().text();
    daemon_ = std::move(*process);
    ASSERT_TRUE(daemon_->WaitForOutput(Process::Stream::kOut,
                                       "Starting vorrel on 127.0.0.1:" + std::to_string(port_),
                                       kBound))
        << daemon_->Output(Process::Stream::kOut);
  }

  std::unique_ptr<TlsClient> Connect(bool with_certificate = true) {
    ClientOptions options;
    if (with_certificate) {
      options.cert_file = pki_->Path("client.crt");
      options.key_file = pki_->Path("client.key");
    }
    auto client = TlsClient::Connect(port_, options);
    EXPECT_TRUE(client.ok()) << client.error().text();
    return client.ok() ? std::move(*client) : nullptr;
  }

  // One call of `path` with `request` as its one Message: the daemon's packets up to its
  // CloseSend or Error.
  StreamReply Call(TlsClient& client, uint64_t stream, const std::string& path,
                   const std::string& request) {
    auto reply = CallStream(client, stream, path, {request});
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? *reply : StreamReply{};
  }

  // The Error packet that answers a call at once: its payload bytes.
  std::string Refusal(TlsClient& client, uint64_t stream, const std::string& path,
                      const std::string& request) {
    StreamCall call(client, stream);
    EXPECT_TRUE(call.Invoke(path).ok());
    EXPECT_TRUE(call.Send(request).ok());
    EXPECT_TRUE(call.CloseSend().ok());
    auto pkt = call.Next();
    EXPECT_TRUE(pkt.ok()) << pkt.error().text();
    if (!pkt.ok()) return "";
    EXPECT_EQ(pkt->kind, kErrorPacket);
    return pkt->data;
  }

  // The audit file's lines once it holds `count`.
  std::vector<nlohmann::json> AuditLines(const std::string& path, size_t count) {
    std::vector<nlohmann::json> lines;
    EXPECT_TRUE(WaitFor(
        [&] {
          lines.clear();
          std::istringstream in(ReadAll(path));
          for (std::string line; std::getline(in, line);) {
            lines.push_back(nlohmann::json::parse(line, nullptr, false));
          }
          return lines.size() >= count;
        },
        kBound))
        << ReadAll(path);
    return lines;
  }

  std::string ClientFingerprint() {
    auto r = RunProgram({"sh", "-c",
                         "openssl x509 -in '" + pki_->Path("client.crt") +
                             "' -outform DER | sha256sum | cut -d' ' -f1"});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->out.substr(0, 64) : "";
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> daemon_;
  static TestPki* pki_;
};

TestPki* Guarded::pki_ = nullptr;

TEST_F(Guarded, PolicyDecidesOnIdentityMethodAndSubject) {
  const std::string allowed_dir = dir_.Path("allowed");
  ASSERT_EQ(::mkdir(allowed_dir.c_str(), 0700), 0);
  dir_.WriteFile("allowed/f", "x");
  dir_.WriteFile("secret", "s");
  dir_.WriteFile("policy.toml",
                 "[[allow]]\nidentities = [\"cn:client\"]\n"
                 "methods = [\"Info\", \"RunCommand\", \"Exec\", \"ServiceStatus\", \"GetFile\", "
                 "\"PutFile\"]\n"
                 "programs = [\"/usr/bin/echo\"]\nservices = [\"allowed\"]\n"
                 "paths = [\"" + allowed_dir + "/*\"]\n");
  Start("[access]\npolicy = \"policy.toml\"\n");
  auto client = Connect();
  ASSERT_NE(client, nullptr);

  // Allowed: the program after the PATH lookup, a path the list names, a method without one.
  StreamReply echo = Call(*client, 1, "/vorrel.Vorrel/RunCommand", Command("echo", {"hi"}));
  EXPECT_TRUE(echo.ok) << echo.error;
  ASSERT_EQ(echo.records.size(), 1u);
  EXPECT_EQ(echo.records[0], Field(0x12, "hi"));
  EXPECT_TRUE(Call(*client, 2, "/vorrel.Agent/GetFile", Field(0x0a, allowed_dir + "/f")).ok);
  EXPECT_TRUE(Call(*client, 3, "/vorrel.Agent/Info", "").ok);

  const std::string marker = dir_.Path("marker");
  const std::string put_target = dir_.Path("put-target");
  struct Row {
    const char* name;
    std::string path;
    std::string request;
    std::string text;
  } rows[] = {
      {"RunCommand, program not listed", "/vorrel.Vorrel/RunCommand",
       Command("sh", {"-c", "touch " + marker}),
       "permission denied: RunCommand: program \"/usr/bin/sh\" is not among the programs "
       "allowed to cn:client"},
      {"Exec, program not listed", "/vorrel.Agent/Exec", ExecStart("/usr/bin/touch", {marker}),
       "permission denied: Exec: program \"/usr/bin/touch\" is not among the programs allowed "
       "to cn:client"},
      {"ServiceStatus, unit not listed", "/vorrel.Vorrel/ServiceStatus", Field(0x0a, "sshd"),
       "permission denied: ServiceStatus: unit \"sshd\" is not among the services allowed to "
       "cn:client"},
      {"GetFile, path not listed", "/vorrel.Agent/GetFile", Field(0x0a, dir_.Path("secret")),
       "permission denied: GetFile: path \"" + dir_.Path("secret") +
           "\" is not among the paths allowed to cn:client"},
      {"PutFile, path not listed", "/vorrel.Agent/PutFile", Field(0x0a, Field(0x0a, put_target)),
       "permission denied: PutFile: path \"" + put_target +
           "\" is not among the paths allowed to cn:client"},
      {"a method no rule names", "/vorrel.Vorrel/ServiceStop", Field(0x0a, "allowed"),
       "permission denied: ServiceStop: method not allowed for cn:client"},
      {"CPUusage", "/vorrel.Vorrel/CPUusage", "",
       "permission denied: CPUusage: method not allowed for cn:client"},
  };
  uint64_t stream = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Refusal(*client, stream++, row.path, row.request), ErrorPayload(7, row.text));
  }
  // Nothing was started or changed, and the connection serves on.
  EXPECT_FALSE(Exists(marker));
  EXPECT_FALSE(Exists(put_target));
  EXPECT_TRUE(Call(*client, stream, "/vorrel.Agent/Info", "").ok);
}

TEST_F(Guarded, InsecureCallerHasNoIdentity) {
  dir_.WriteFile("policy.toml",
                 "[[allow]]\nidentities = [\"cn:client\"]\nmethods = [\"*\"]\n"
                 "[[allow]]\nidentities = [\"*\"]\nmethods = [\"Info\"]\n");
  Start("[access]\npolicy = \"policy.toml\"\n", /*insecure=*/true);
  auto client = Connect(/*with_certificate=*/false);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(Call(*client, 1, "/vorrel.Agent/Info", "").ok);
  EXPECT_EQ(Refusal(*client, 2, "/vorrel.Vorrel/CPUusage", ""),
            ErrorPayload(7, "permission denied: CPUusage: method not allowed for a caller "
                            "without a certificate"));
}

TEST_F(Guarded, AuditLineOfEveryCall) {
  dir_.WriteFile("policy.toml",
                 "[[allow]]\nidentities = [\"cn:client\"]\n"
                 "methods = [\"RunCommand\", \"Exec\", \"Info\"]\n"
                 "programs = [\"/usr/bin/echo\", \"/usr/bin/false\", \"/usr/bin/sh\"]\n");
  const std::string audit = dir_.Path("audit.log");
  Start("[access]\npolicy = \"policy.toml\"\n[audit]\npath = \"" + audit + "\"\n");
  auto client = Connect();
  ASSERT_NE(client, nullptr);

  const std::string echo = Command("echo", {"hi"});
  ASSERT_TRUE(Call(*client, 1, "/vorrel.Vorrel/RunCommand", echo).ok);
  EXPECT_EQ(Call(*client, 2, "/vorrel.Vorrel/RunCommand", Command("false", {})).error,
            "exit status 1");
  const std::string touch = Command("touch", {"x"});
  (void)Refusal(*client, 3, "/vorrel.Vorrel/RunCommand", touch);
  // An Exec abandoned by the peer's Close while its program runs: the program is stopped.
  const std::string sleep = ExecStart("sh", {"-c", "echo started; exec sleep 30"});
  {
    StreamCall call(*client, 4);
    ASSERT_TRUE(call.Invoke("/vorrel.Agent/Exec").ok());
    ASSERT_TRUE(call.Send(sleep).ok());
    auto output = call.Next();
    ASSERT_TRUE(output.ok()) << output.error().text();
    ASSERT_EQ(output->kind, kMessagePacket);
    ASSERT_TRUE(call.Close().ok());
  }
  // The same abandoned by a newer Invoke, and by the end of the connection.
  auto startSleep = [&](uint64_t stream) {
    StreamCall call(*client, stream);
    ASSERT_TRUE(call.Invoke("/vorrel.Agent/Exec").ok());
    ASSERT_TRUE(call.Send(sleep).ok());
    auto output = call.Next();
    ASSERT_TRUE(output.ok()) << output.error().text();
    ASSERT_EQ(output->kind, kMessagePacket);
  };
  startSleep(5);
  StreamReply info = Call(*client, 6, "/vorrel.Agent/Info", "");
  ASSERT_TRUE(info.ok) << info.error;
  startSleep(7);
  client.reset();
  std::vector<nlohmann::json> lines = AuditLines(audit, 7);
  ASSERT_EQ(lines.size(), 7u) << ReadAll(audit);
  for (size_t i : {4, 6}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["method"], "Exec");
    EXPECT_EQ(lines[i]["outcome"], "error");
    EXPECT_EQ(lines[i]["error"], "context canceled");
  }
  EXPECT_EQ(lines[5]["method"], "Info");
  EXPECT_EQ(lines[5]["outcome"], "ok");

  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)");
  const std::string fingerprint = ClientFingerprint();
  for (const nlohmann::json& line : lines) {
    ASSERT_TRUE(line.is_object());
    EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(), time)) << line;
    EXPECT_TRUE(line["peer"].get<std::string>().starts_with("127.0.0.1:")) << line;
    EXPECT_EQ(line["identity"], "client");
    EXPECT_EQ(line["fingerprint"], fingerprint);
    EXPECT_TRUE(line["duration_ms"].is_number()) << line;
  }
  // The reply of the first is "hi" in field 2: 4 bytes.
  const nlohmann::json expected[] = {
      {{"method", "RunCommand"}, {"program", "/usr/bin/echo"}, {"args", {"hi"}},
       {"outcome", "ok"}, {"code", 0}, {"exit_status", 0},
       {"bytes_in", echo.size()}, {"bytes_out", 4}},
      {{"method", "RunCommand"}, {"program", "/usr/bin/false"}, {"args", nlohmann::json::array()},
       {"outcome", "error"}, {"code", 0}, {"error", "exit status 1"}, {"exit_status", 1},
       {"bytes_in", Command("false", {}).size()}, {"bytes_out", 0}},
      {{"method", "RunCommand"}, {"program", "/usr/bin/touch"}, {"args", {"x"}},
       {"outcome", "denied"}, {"code", 7},
       {"error", "permission denied: RunCommand: program \"/usr/bin/touch\" is not among the "
                 "programs allowed to cn:client"},
       {"bytes_in", touch.size()}, {"bytes_out", 0}},
      // Its one output record, "started\n" in ExecEvent.output.data: 12 bytes.
      {{"method", "Exec"}, {"program", "/usr/bin/sh"},
       {"args", {"-c", "echo started; exec sleep 30"}}, {"outcome", "error"}, {"code", 0},
       {"error", "rpc: remote closed the stream"}, {"bytes_in", sleep.size()},
       {"bytes_out", 12}},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    for (const auto& [key, value] : expected[i].items()) {
      EXPECT_EQ(lines[i][key], value) << key << " in " << lines[i];
    }
    // Only what is known is there.
    for (const char* key : {"exit_status", "error"}) {
      EXPECT_EQ(lines[i].contains(key), expected[i].contains(key)) << key;
    }
  }
}

TEST_F(Guarded, AuditFileMovedAwayIsOpenedAgain) {
  const std::string audit = dir_.Path("audit.log");
  Start("[audit]\npath = \"" + audit + "\"\n");
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Call(*client, 1, "/vorrel.Agent/Info", "").ok);
  ASSERT_EQ(AuditLines(audit, 1).size(), 1u);
  ASSERT_EQ(::rename(audit.c_str(), (audit + ".1").c_str()), 0);
  ASSERT_TRUE(Call(*client, 2, "/vorrel.Agent/Info", "").ok);
  std::vector<nlohmann::json> lines = AuditLines(audit, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"], "Info");
  EXPECT_EQ(AuditLines(audit + ".1", 1).size(), 1u);
}

TEST_F(Guarded, UnwritableAuditFileRefusesCalls) {
  // A directory where the file should be: it cannot be opened for writing, even by root.
  const std::string audit = dir_.Path("audit.log");
  ASSERT_EQ(::mkdir(audit.c_str(), 0700), 0);
  Start("[audit]\npath = \"" + audit + "\"\n");
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string marker = dir_.Path("marker");
  EXPECT_EQ(Refusal(*client, 1, "/vorrel.Vorrel/RunCommand", Command("touch", {marker})),
            ErrorPayload(14, "audit unavailable: open " + audit + ": is a directory"));
  EXPECT_FALSE(Exists(marker));
  const std::string& out = daemon_->Output(Process::Stream::kOut);
  EXPECT_NE(out.find("Audit file cannot be written, calls are refused"), std::string::npos)
      << out;
}

TEST_F(Guarded, ReplacedPolicyDecidesTheNextCalls) {
  const std::string policy = dir_.WriteFile(
      "policy.toml", "[[allow]]\nidentities = [\"cn:client\"]\nmethods = [\"Info\"]\n");
  Start("[access]\npolicy = \"policy.toml\"\n", /*insecure=*/false, "reload = true\n");
  auto before = Connect();
  ASSERT_NE(before, nullptr);
  const std::string denied =
      ErrorPayload(7, "permission denied: CPUusage: method not allowed for cn:client");
  EXPECT_EQ(Refusal(*before, 1, "/vorrel.Vorrel/CPUusage", ""), denied);

  Replace(policy, "[[allow]]\nidentities = [\"cn:client\"]\nmethods = [\"*\"]\n");
  ASSERT_TRUE(daemon_->WaitForOutput(Process::Stream::kOut, "Configuration reloaded", kBound));
  // On the connection opened before the change and on a new one alike.
  const std::string unimplemented = ErrorPayload(12, "Unimplemented");
  EXPECT_EQ(Refusal(*before, 2, "/vorrel.Vorrel/CPUusage", ""), unimplemented);
  auto after = Connect();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(Refusal(*after, 1, "/vorrel.Vorrel/CPUusage", ""), unimplemented);
}

}  // namespace
}  // namespace vorrel::testing
