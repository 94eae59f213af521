// The Debian packages of this build: made with cpack into a temporary folder, inspected with
// dpkg-deb and lintian, extracted into a temporary root (nothing is installed on this
// machine) and run from there: certificates from the extracted vorrelctl, the extracted
// daemon with a copy of the shipped configuration file pointing into the root.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran run(std::vector<std::string> argv, Duration timeout = 60s,
        std::optional<std::vector<std::string>> env = std::nullopt) {
  RunOptions o(std::move(argv));
  o.timeout = timeout;
  o.env = std::move(env);
  auto r = RunProgram(o);
  if (!r.ok()) return {-1, "", r.error().text()};
  return {r->status.exited ? r->status.code : -1, r->out, r->err};
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The packages, made once for the whole binary.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    Ran made = run({CPACK_COMMAND, "--config", std::string(VORREL_BUILD_DIR) + "/CPackConfig.cmake",
                    "-B", tmp_->Path("out")},
                   240s);
    if (made.status != 0) {
      setup_error_ = new std::string("cpack failed:\n" + made.out + made.err);
      return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(tmp_->Path("out"))) {
      const std::string name = entry.path().filename();
      if (name.rfind("vorrel_", 0) == 0 && name.size() > 4 &&
          name.substr(name.size() - 4) == ".deb") {
        daemon_deb_ = new std::string(entry.path());
      }
      if (name.rfind("vorrelctl_", 0) == 0 && name.substr(name.size() - 4) == ".deb") {
        ctl_deb_ = new std::string(entry.path());
      }
    }
    if (daemon_deb_ == nullptr || ctl_deb_ == nullptr) {
      setup_error_ = new std::string("cpack made no vorrel and vorrelctl packages");
      return;
    }
    for (const std::string* deb : {daemon_deb_, ctl_deb_}) {
      Ran x = run({"dpkg-deb", "-x", *deb, tmp_->Path("root")});
      if (x.status != 0) {
        setup_error_ = new std::string("dpkg-deb -x failed: " + x.err);
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete tmp_;
    delete daemon_deb_;
    delete ctl_deb_;
    delete setup_error_;
  }
  void SetUp() override { ASSERT_EQ(setup_error_, nullptr) << *setup_error_; }

  static std::string root(const std::string& path) { return tmp_->Path("root") + path; }

  // Files and links of a package with their modes, e.g. "-rwxr-xr-x ./usr/bin/vorrel".
  static std::set<std::string> contents(const std::string& deb) {
    Ran c = run({"dpkg-deb", "-c", deb});
    EXPECT_EQ(c.status, 0) << c.err;
    std::set<std::string> out;
    for (const std::string& line : lines(c.out)) {
      std::istringstream fields(line);
      std::string mode, owner, size, date, time, path;
      fields >> mode >> owner >> size >> date >> time >> path;
      EXPECT_EQ(owner, "root/root") << line;
      if (mode[0] != 'd') out.insert(mode + " " + path);
    }
    return out;
  }

  static std::string field(const std::string& deb, const std::string& name) {
    Ran f = run({"dpkg-deb", "-f", deb, name});
    EXPECT_EQ(f.status, 0) << f.err;
    std::string v = f.out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  static TempDir* tmp_;
  static std::string* daemon_deb_;
  static std::string* ctl_deb_;
  static std::string* setup_error_;
};

TempDir* Package::tmp_ = nullptr;
std::string* Package::daemon_deb_ = nullptr;
std::string* Package::ctl_deb_ = nullptr;
std::string* Package::setup_error_ = nullptr;

TEST_F(Package, FileLists) {
  const std::set<std::string> daemon = {
      "-rw-r--r-- ./etc/vorrel/config.toml",
      "-rwxr-xr-x ./usr/bin/vorrel",
      "-rw-r--r-- ./usr/lib/systemd/system/vorrel.service",
      "-rw-r--r-- ./usr/share/bash-completion/completions/vorrel",
      "-rw-r--r-- ./usr/share/doc/vorrel/README.md",
      "-rw-r--r-- ./usr/share/doc/vorrel/changelog.gz",
      "-rw-r--r-- ./usr/share/doc/vorrel/copyright",
      "-rw-r--r-- ./usr/share/doc/vorrel/protocol.md",
      "-rw-r--r-- ./usr/share/man/man8/vorrel.8.gz",
      "-rw-r--r-- ./usr/share/vorrel/agent.proto",
      "-rw-r--r-- ./usr/share/vorrel/vorrel.proto",
  };
  EXPECT_EQ(contents(*daemon_deb_), daemon);
  std::set<std::string> ctl = {
      "-rw-r--r-- ./usr/share/bash-completion/completions/vorrelctl",
      "-rw-r--r-- ./usr/share/doc/vorrelctl/changelog.gz",
      "-rw-r--r-- ./usr/share/doc/vorrelctl/copyright",
  };
  ctl.insert("-rwxr-xr-x ./usr/bin/vorrelctl");
  ctl.insert("-rw-r--r-- ./usr/share/man/man1/vorrelctl.1.gz");
  EXPECT_EQ(contents(*ctl_deb_), ctl);
  // The documentation holds the operator's sections of the README, not the developer's.
  const std::string readme = slurp(root("/usr/share/doc/vorrel/README.md"));
  EXPECT_NE(readme.find("## Installing"), std::string::npos);
  EXPECT_NE(readme.find("## Running it"), std::string::npos);
  EXPECT_EQ(readme.find("## Building by hand"), std::string::npos);
  // Identical to the source tree's files.
  EXPECT_EQ(slurp(root("/etc/vorrel/config.toml")),
            slurp(std::string(VORREL_SOURCE_DIR) + "/packaging/config.toml"));
  // The shipped configuration takes renewed certificates and CRLs without a restart.
  const std::string conffile = slurp(root("/etc/vorrel/config.toml"));
  const size_t tls_table = conffile.find("\n[tls]\n");
  ASSERT_NE(tls_table, std::string::npos);
  EXPECT_LT(conffile.find("\nreload = true\n", tls_table), conffile.find("\n[", tls_table + 1));
  for (const char* schema : {"vorrel.proto", "agent.proto"}) {
    EXPECT_EQ(slurp(root(std::string("/usr/share/vorrel/") + schema)),
              slurp(std::string(VORREL_SOURCE_DIR) + "/proto/vorrel/" + schema));
  }
}

TEST_F(Package, Metadata) {
  EXPECT_EQ(field(*daemon_deb_, "Package"), "vorrel");
  EXPECT_EQ(field(*ctl_deb_, "Package"), "vorrelctl");
  EXPECT_EQ(field(*daemon_deb_, "Version"), field(*ctl_deb_, "Version"));
  for (const std::string* deb : {daemon_deb_, ctl_deb_}) {
    SCOPED_TRACE(*deb);
    EXPECT_EQ(field(*deb, "Section"), "admin");
    EXPECT_EQ(field(*deb, "Priority"), "optional");
    EXPECT_EQ(field(*deb, "Architecture"), "amd64");
    EXPECT_FALSE(field(*deb, "Description").empty());
  }
  // Dependencies come from the libraries the binaries link (dpkg-shlibdeps).
  const std::string depends = field(*daemon_deb_, "Depends");
  for (const char* lib : {"libc6", "libssl3", "libstdc++6", "libprotobuf"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;
  }
  EXPECT_NE(field(*ctl_deb_, "Depends").find("libssl3"), std::string::npos);

  // Control files: the conffile and the maintainer scripts, executable and valid sh.
  Ran info = run({"dpkg-deb", "-I", *daemon_deb_});
  EXPECT_EQ(info.status, 0) << info.err;
  const std::string control = tmp_->Path("control");
  ASSERT_EQ(run({"dpkg-deb", "-e", *daemon_deb_, control}).status, 0);
  EXPECT_EQ(slurp(control + "/conffiles"), "/etc/vorrel/config.toml\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    EXPECT_NE(info.out.find(std::string(script) + " "), std::string::npos) << info.out;
    struct stat st {};
    ASSERT_EQ(::stat((control + "/" + script).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    Ran syntax = run({"sh", "-n", control + "/" + script});
    EXPECT_EQ(syntax.status, 0) << syntax.err;
  }
  const std::string postinst = slurp(control + "/postinst");
  for (const char* step :
       {"install -d -m 0700 \"$tls\"", "daemon-reload", "deb-systemd-helper enable",
        "deb-systemd-invoke try-restart", "deb-systemd-invoke start"}) {
    EXPECT_NE(postinst.find(step), std::string::npos) << step;
  }
  EXPECT_NE(slurp(control + "/prerm").find("deb-systemd-invoke stop"), std::string::npos);
  EXPECT_NE(slurp(control + "/postrm").find("rm -rf /etc/vorrel/tls"), std::string::npos);
  Ran ctl_info = run({"dpkg-deb", "-I", *ctl_deb_});
  EXPECT_EQ(ctl_info.out.find("postinst"), std::string::npos) << ctl_info.out;
}

// The maintainer scripts run for real, each in a private mount namespace where /etc is a
// fresh folder and /run a tmpfs (with or without /run/systemd/system, the sign of a running
// systemd), and deb-systemd-helper, deb-systemd-invoke and systemctl are stubs that record
// their arguments.
TEST_F(Package, MaintainerScriptsDoWhatEachStepNeeds) {
  const std::string control = tmp_->Path("scripts-control");
  ASSERT_EQ(run({"dpkg-deb", "-e", *daemon_deb_, control}).status, 0);
  const std::string bin = tmp_->Path("stub-bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  for (const char* stub : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    const std::string path = tmp_->WriteFile(
        std::string("stub-bin/") + stub,
        std::string("#!/bin/sh\necho \"") + stub +
            " $*\" >>\"$CALLS\"\n"
            "if [ \"$1 $2\" = \"--quiet was-enabled\" ]; then exit \"$WAS_ENABLED\"; fi\nexit 0\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  struct Row {
    const char* name;
    bool systemd;       // /run/systemd/system exists
    int was_enabled;    // exit status of `deb-systemd-helper --quiet was-enabled`
    const char* setup;  // shell commands run first, inside the namespace
    std::string script;
    std::vector<std::string> args;
    std::string calls;  // what the stubs recorded, in order
    const char* after;  // printed by the check after the script: etc=, tls= (its mode)
  };
  const std::string unit = "vorrel.service";
  const std::string certs =
      "mkdir -p -m 0700 /etc/vorrel/tls && touch /etc/vorrel/tls/ca.crt "
      "/etc/vorrel/tls/vorrel.crt /etc/vorrel/tls/vorrel.key";
  const std::string enable = "deb-systemd-helper unmask " + unit +
                             "\ndeb-systemd-helper --quiet was-enabled " + unit +
                             "\ndeb-systemd-helper enable " + unit + "\n";
  const Row rows[] = {
      {"install without certificates",
       true,
       0,
       "",
       "postinst",
       {"configure"},
       enable + "systemctl --system daemon-reload\n",
       "etc=yes tls=700"},
      {"install with certificates",
       true,
       0,
       certs.c_str(),
       "postinst",
       {"configure"},
       enable + "systemctl --system daemon-reload\ndeb-systemd-invoke start " + unit + "\n",
       "etc=yes tls=700"},
      {"upgrade",
       true,
       0,
       certs.c_str(),
       "postinst",
       {"configure", "0.0~dev"},
       enable + "systemctl --system daemon-reload\ndeb-systemd-invoke try-restart " + unit + "\n",
       "etc=yes tls=700"},
      {"install while the administrator disabled it",
       true,
       1,
       "",
       "postinst",
       {"configure"},
       "deb-systemd-helper unmask " + unit + "\ndeb-systemd-helper --quiet was-enabled " + unit +
           "\ndeb-systemd-helper update-state " + unit + "\nsystemctl --system daemon-reload\n",
       "etc=yes tls=700"},
      {"install keeps the folder's mode",
       true,
       0,
       "mkdir -p -m 0750 /etc/vorrel/tls",
       "postinst",
       {"configure"},
       enable + "systemctl --system daemon-reload\n",
       "etc=yes tls=750"},
      {"install without a running systemd",
       false,
       0,
       certs.c_str(),
       "postinst",
       {"configure"},
       enable,
       "etc=yes tls=700"},
      {"remove stops",
       true,
       0,
       certs.c_str(),
       "prerm",
       {"remove"},
       "deb-systemd-invoke stop " + unit + "\n",
       "etc=yes tls=700"},
      {"upgrade does not stop",
       true,
       0,
       certs.c_str(),
       "prerm",
       {"upgrade", "0.0~dev"},
       "",
       "etc=yes tls=700"},
      {"remove keeps /etc/vorrel",
       true,
       0,
       certs.c_str(),
       "postrm",
       {"remove"},
       "systemctl --system daemon-reload\ndeb-systemd-helper mask " + unit + "\n",
       "etc=yes tls=700"},
      {"purge deletes /etc/vorrel",
       true,
       0,
       certs.c_str(),
       "postrm",
       {"purge"},
       "deb-systemd-helper purge " + unit + "\ndeb-systemd-helper unmask " + unit + "\n",
       "etc=no tls=none"},
      {"purge keeps vorrelctl's settings",
       true,
       0,
       "mkdir -p /etc/vorrel/tls && touch /etc/vorrel/config.toml /etc/vorrel/tls/vorrel.key "
       "/etc/vorrel/vorrelctl.toml",
       "postrm",
       {"purge"},
       "deb-systemd-helper purge " + unit + "\ndeb-systemd-helper unmask " + unit + "\n",
       "etc=yes tls=none\nconfig.toml=no\nvorrelctl.toml=yes"},
  };
  const bool host_had_etc = std::filesystem::exists("/etc/vorrel");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string case_dir = tmp_->Path("case" + std::to_string(n++));
    ASSERT_EQ(::mkdir(case_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((case_dir + "/etc").c_str(), 0755), 0);
    std::string args;
    for (const std::string& a : row.args) args += " '" + a + "'";
    const std::string inner =
        std::string("set -e; mount -t tmpfs tmpfs /run; ") +
        (row.systemd ? "mkdir -p /run/systemd/system; " : "") + "mount --bind '" + case_dir +
        "/etc' /etc; " + row.setup + (row.setup[0] ? "; " : "") + "sh '" + control + "/" +
        row.script + "'" + args + "; echo \"status=$?\"; " +
        "if [ -e /etc/vorrel ]; then printf 'etc=yes '; else printf 'etc=no '; fi; "
        "echo \"tls=$(stat -c %a /etc/vorrel/tls 2>/dev/null || echo none)\"; "
        "for f in config.toml vorrelctl.toml; do "
        "if [ -e /etc/vorrel/$f ]; then echo \"$f=yes\"; else echo \"$f=no\"; fi; done";
    std::vector<std::string> env = {"PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                    "CALLS=" + case_dir + "/calls",
                                    "WAS_ENABLED=" + std::to_string(row.was_enabled)};
    Ran r = run({"unshare", "-m", "--propagation", "private", "sh", "-c", inner}, 30s, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(row.after), std::string::npos) << r.out << r.err;
    EXPECT_EQ(slurp(case_dir + "/calls"), row.calls);
    // Nothing of the namespace reached this machine's /etc.
    EXPECT_EQ(std::filesystem::exists("/etc/vorrel"), host_had_etc);
  }
}

TEST_F(Package, LintianFindsNoErrorsOrWarnings) {
  Ran l = run({"lintian", "--tag-display-limit", "0", *daemon_deb_, *ctl_deb_}, 240s);
  std::string tags;
  for (const std::string& line : lines(l.out)) {
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) tags += line + "\n";
  }
  EXPECT_EQ(tags, "") << l.out << l.err;
}

TEST_F(Package, ManPagesHaveNoWarnings) {
  std::vector<std::string> pages = {"/usr/share/man/man8/vorrel.8.gz"};
  pages.push_back("/usr/share/man/man1/vorrelctl.1.gz");
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const std::string plain = tmp_->Path(std::filesystem::path(page).stem().string());
    ASSERT_EQ(std::system(("gzip -dc '" + root(page) + "' > '" + plain + "'").c_str()), 0);
    Ran groff = run({"groff", "-man", "-ww", "-z", plain});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    Ran man = run({"man", "--warnings", "-l", root(page)}, 60s,
                  std::vector<std::string>{"PATH=/usr/bin:/bin", "MANPAGER=cat", "MANWIDTH=80",
                                           "LANG=C.UTF-8"});
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("SYNOPSIS"), std::string::npos);
  }
}

// The completion functions, run the way bash runs them for a command line.
TEST_F(Package, CompletionsOfferFlagsVerbsAndValues) {
  auto complete = [&](const std::string& file, const std::string& function,
                      const std::vector<std::string>& words) {
    std::string array;
    for (const std::string& w : words) array += " '" + w + "'";
    const std::string script = "source '" + file + "'; COMP_WORDS=(" + array +
                               "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; " +
                               function + "; echo \"${COMPREPLY[*]}\"";
    Ran r = run({"bash", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string daemon = root("/usr/share/bash-completion/completions/vorrel");
  EXPECT_EQ(complete(daemon, "_vorrel", {"vorrel", "--lo"}), "--loglevel");
  EXPECT_EQ(complete(daemon, "_vorrel", {"vorrel", "-l", ""}), "debug info warn error fatal");
  EXPECT_EQ(complete(daemon, "_vorrel", {"vorrel", "--in"}), "--insecure");
  const std::string ctl_file = root("/usr/share/bash-completion/completions/vorrelctl");
  const std::string ctl = root("/usr/bin/vorrelctl");
  EXPECT_EQ(complete(ctl_file, "_vorrelctl", {ctl, "pk"}), "pki");
  EXPECT_EQ(complete(ctl_file, "_vorrelctl", {ctl, "pki", "s"}), "server");
  EXPECT_EQ(complete(ctl_file, "_vorrelctl", {ctl, "pki", "server", "d", "n", "--k"}),
            "--key-type");
  EXPECT_EQ(complete(ctl_file, "_vorrelctl", {ctl, "pki", "init", "d", "--key-type", "ed"}),
            "ed25519");
  EXPECT_NE(complete(ctl_file, "_vorrelctl", {ctl, ""}).find("ping"), std::string::npos);
}

// `systemd-analyze verify` of the unit as shipped, in a root holding the extracted packages
// and this host's units (for the targets the unit names).
TEST_F(Package, UnitVerifies) {
  const std::string host_units = "/lib/systemd/system";
  ASSERT_EQ(run({"mkdir", "-p", root("/lib/systemd")}).status, 0);
  if (!std::filesystem::exists(root("/lib/systemd/system"))) {
    ASSERT_EQ(run({"cp", "-a", host_units, root("/lib/systemd/")}).status, 0);
  }
  std::vector<std::string> env = EnvironWithout({"MANPATH"});
  env.push_back("MANPATH=" + root("/usr/share/man"));
  Ran v = run({"systemd-analyze", "verify", "--root=" + root(""), "vorrel.service"}, 60s, env);
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  // Bad settings are warnings with exit status 0: none may appear.
  EXPECT_EQ(v.out + v.err, "");
}

// The extracted programs at work: certificates from `vorrelctl pki`, the daemon with the
// shipped configuration file (paths moved into the root, loopback address, a free port).
TEST_F(Package, ExtractedDaemonServesWithCertificatesFromExtractedPki) {
  const std::string ctl = root("/usr/bin/vorrelctl");
  const std::string pki = tmp_->Path("pki");
  const std::string other = tmp_->Path("other-pki");
  auto ok = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {ctl, "pki"});
    Ran r = run(args);
    EXPECT_EQ(r.status, 0) << args[2] << ": " << r.out << r.err;
    return r;
  };
  ok({"init", pki});
  ok({"server", pki, "vorrel", "--san", "localhost", "127.0.0.1", "::1"});
  ok({"client", pki, "alice"});
  ok({"init", other});
  ok({"client", other, "mallory"});
  const std::string tls = root("/etc/vorrel/tls");
  ASSERT_EQ(::mkdir(tls.c_str(), 0700), 0);
  for (const char* f : {"ca.crt", "vorrel.crt", "vorrel.key"}) {
    ASSERT_EQ(run({"cp", "-p", pki + "/" + f, tls + "/" + f}).status, 0);
  }

  const int port = FreeLoopbackPort();
  std::string config = slurp(root("/etc/vorrel/config.toml"));
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"/etc/vorrel/", "\"" + root("/etc/vorrel/")},
           {"\nport = 1337\n", "\nport = " + std::to_string(port) + "\n"},
           {"\naddress = \"0.0.0.0\"\n", "\naddress = \"127.0.0.1\"\n"}}) {
    size_t n = 0;
    for (size_t at = config.find(from); at != std::string::npos;
         at = config.find(from, at + to.size())) {
      config.replace(at, from.size(), to);
      ++n;
    }
    EXPECT_GT(n, 0u) << from;
  }
  const std::string config_path = tmp_->WriteFile("config.toml", config);
  RunOptions daemon_options({root("/usr/bin/vorrel"), "--config", config_path, "--json"});
  daemon_options.cwd = tmp_->path();
  auto daemon = Process::Start(daemon_options);
  ASSERT_TRUE(daemon.ok()) << daemon.error().text();
  ASSERT_TRUE((*daemon)->WaitForOutput(
      Process::Stream::kOut,
      "\"message\":\"Starting vorrel on 127.0.0.1:" + std::to_string(port) + "\"", 20s))
      << (*daemon)->Output(Process::Stream::kOut) << (*daemon)->Output(Process::Stream::kErr);
  // The file was read: no warning about it.
  EXPECT_EQ((*daemon)->Output(Process::Stream::kOut).find("Couldn't read config"),
            std::string::npos);

  // OpenSSL as the client, checking the daemon's certificate and host name or address.
  for (const std::vector<std::string>& check :
       {std::vector<std::string>{"-verify_hostname", "localhost"},
        std::vector<std::string>{"-verify_ip", "127.0.0.1"}}) {
    std::vector<std::string> args = {"openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-CAfile",
                                     pki + "/ca.crt",
                                     "-cert",
                                     pki + "/alice.crt",
                                     "-key",
                                     pki + "/alice.key",
                                     "-verify_return_error",
                                     "-brief"};
    args.insert(args.end(), check.begin(), check.end());
    Ran s = run(args, 20s);
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE((s.out + s.err).find("Verification: OK"), std::string::npos) << s.out << s.err;
    EXPECT_NE((s.out + s.err).find("Protocol version: TLSv1.3"), std::string::npos);
  }
  // The daemon accepts the client certificate: a call is answered.
  auto call = [&](const std::string& who) -> Result<CallReply> {
    tls::testing::ClientOptions options;
    options.cert_file = who + ".crt";
    options.key_file = who + ".key";
    options.timeout = 10000ms;
    auto client = tls::testing::TlsClient::Connect(port, options);
    if (!client.ok()) return client.error();
    return CallUnary(**client, 1, "/vorrel.Vorrel/CPUusage", "");
  };
  auto reply = call(pki + "/alice");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->error, "Unimplemented");
  // A client of another CA is refused.
  EXPECT_FALSE(call(other + "/mallory").ok());

  // The extracted client: ping and run, with the client certificate; a client of another CA
  // is refused. Its own settings come only from the flags.
  const std::string no_settings = tmp_->WriteFile("vorrelctl.toml", "");
  std::vector<std::string> ctl_env =
      EnvironWithout({"XDG_CONFIG_HOME", "VORRELCTL_CA", "VORRELCTL_CERT", "VORRELCTL_KEY",
                      "VORRELCTL_PORT", "VORRELCTL_INVENTORY"});
  ctl_env.push_back("XDG_CONFIG_HOME=" + tmp_->Path("xdg"));
  auto ctl_call = [&](const std::string& verb, const std::string& host, const std::string& who,
                      std::vector<std::string> rest) {
    std::vector<std::string> args = {ctl,      verb,
                                     "-c",     no_settings,
                                     "-H",     host + ":" + std::to_string(port),
                                     "--ca",   pki + "/ca.crt",
                                     "--cert", who + ".crt",
                                     "--key",  who + ".key"};
    args.insert(args.end(), rest.begin(), rest.end());
    return run(args, 60s, ctl_env);
  };
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Ran ping = ctl_call("ping", host, pki + "/alice", {});
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    Ran echo = ctl_call("run", host, pki + "/alice", {"--", "echo", "hello from the package"});
    EXPECT_EQ(echo.status, 0) << echo.out << echo.err;
    EXPECT_NE(echo.out.find("hello from the package"), std::string::npos) << echo.out;
  }
  Ran refused = ctl_call("ping", "127.0.0.1", other + "/mallory", {});
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;

  // pki check: the good ones pass; an expired one and one of another CA do not.
  EXPECT_EQ(
      run({ctl, "pki", "check", "--ca", pki + "/ca.crt", pki + "/vorrel.crt", pki + "/alice.crt"})
          .status,
      0);
  // An expired client of the CA, signed with `openssl ca` (the one tool that sets past dates).
  const std::string ca_dir = tmp_->Path("openssl-ca");
  ASSERT_EQ(::mkdir(ca_dir.c_str(), 0700), 0);
  tmp_->WriteFile("openssl-ca/ca.cnf",
                  "[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\nnew_certs_dir = .\n"
                  "serial = serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                  "[p]\ncommonName = supplied\n[ext]\nextendedKeyUsage = clientAuth\n");
  tmp_->WriteFile("openssl-ca/index.txt", "");
  tmp_->WriteFile("openssl-ca/serial", "1000\n");
  RunOptions req({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", "old.key", "-out", "old.csr", "-subj", "/CN=old"});
  req.cwd = ca_dir;
  auto req_run = RunProgram(req);
  ASSERT_TRUE(req_run.ok() && req_run->status.code == 0);
  RunOptions sign({"openssl",
                   "ca",
                   "-batch",
                   "-config",
                   "ca.cnf",
                   "-cert",
                   pki + "/ca.crt",
                   "-keyfile",
                   pki + "/ca.key",
                   "-in",
                   "old.csr",
                   "-out",
                   "old.crt",
                   "-startdate",
                   "20200101000000Z",
                   "-enddate",
                   "20200102000000Z",
                   "-extensions",
                   "ext",
                   "-notext"});
  sign.cwd = ca_dir;
  auto sign_run = RunProgram(sign);
  ASSERT_TRUE(sign_run.ok() && sign_run->status.code == 0) << (sign_run.ok() ? sign_run->err : "");
  Ran expired = run({ctl, "pki", "check", "--ca", pki + "/ca.crt", ca_dir + "/old.crt"});
  EXPECT_EQ(expired.status, 1) << expired.out << expired.err;
  EXPECT_NE(expired.out.find("problem:  expired 2020-01-02 00:00:00 UTC"), std::string::npos)
      << expired.out;
  Ran stranger = run({ctl, "pki", "check", "--ca", pki + "/ca.crt", other + "/mallory.crt"});
  EXPECT_EQ(stranger.status, 1) << stranger.out << stranger.err;
  EXPECT_NE(stranger.out.find("problem:  does not chain to " + pki + "/ca.crt"), std::string::npos)
      << stranger.out;

  (*daemon)->Kill(SIGKILL);
  (*daemon)->Wait(10s);
}

}  // namespace
}  // namespace vorrel::testing
