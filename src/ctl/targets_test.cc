#include "ctl/targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/util/test_util.h"

namespace vorrel::ctl {
namespace {

using Folder = testing::TempDir;

// "name=host:port" for each target, blank-separated; IPv6 hosts in brackets.
std::string Show(const std::vector<Target>& targets) {
  std::string out;
  for (const Target& t : targets) {
    if (!out.empty()) out += ' ';
    const bool v6 = t.host.find(':') != std::string::npos;
    out += t.name + "=" + (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
  }
  return out;
}

struct File {
  const char* name;
  const char* text;
};

struct Case {
  const char* name;
  std::vector<File> inventories;
  std::vector<std::string> hosts;  // -H values
  const char* pattern;
  // The selected targets (Show form), or, when `error` is set, a piece of the error text.
  const char* want;
  bool error = false;
};

constexpr const char* kWebDb = R"([web]
web[01:03].example.net
[db]
db-[a:b] vorrel_port=1400
[app:children]
web
db
[app:vars]
vorrel_port=1500
)";

const Case kCases[] = {
    // -H and target syntax.
    {"host list with ports and IPv6", {}, {"a,b:2000", "[::1]:3000,::2,[::3]", "10.0.0.1"},
     "all",
     "a=a:1337 b:2000=b:2000 [::1]:3000=[::1]:3000 ::2=[::2]:1337 [::3]=[::3]:1337 "
     "10.0.0.1=10.0.0.1:1337"},
    {"a target given twice is acted on once", {}, {"a,a:1337,A", "10.0.0.1,10.0.0.1:1337"}, "all",
     "a=a:1337 10.0.0.1=10.0.0.1:1337"},
    {"IPv6 spellings of one address are one target", {}, {"::1,0:0::1,[::1]:1337"}, "all",
     "::1=[::1]:1337"},
    {"same host on two ports is two targets", {}, {"a:1,a:2"}, "all", "a:1=a:1 a:2=a:2"},
    {"-H hosts are ungrouped", {}, {"a,b"}, "ungrouped", "a=a:1337 b=b:1337"},
    {"pattern matches -H hosts by host name", {}, {"a:2000,b"}, "a", "a:2000=a:2000"},
    {"bad port", {}, {"a:0"}, "all", "target \"a:0\": port \"0\" is not a number from 1 to 65535",
     true},
    {"port too large", {}, {"a:65536"}, "all", "port \"65536\" is not a number", true},
    {"bare IPv6 with port is refused", {}, {"fe80::1:80x"}, "all", "not an IPv6 address", true},
    {"bad host name", {}, {"a b"}, "all", "\"a b\" is not a valid host name", true},

    // INI.
    {"ini groups, ranges and children", {{"inv.ini", kWebDb}}, {}, "app",
     "web01.example.net=web01.example.net:1500 web02.example.net=web02.example.net:1500 "
     "web03.example.net=web03.example.net:1500 db-a=db-a:1400 db-b=db-b:1400"},
    {"ini union", {{"inv.ini", kWebDb}}, {}, "db:web02*",
     "db-a=db-a:1400 db-b=db-b:1400 web02.example.net=web02.example.net:1500"},
    {"ini comma union", {{"inv.ini", kWebDb}}, {}, "db-b, web01.example.net",
     "db-b=db-b:1400 web01.example.net=web01.example.net:1500"},
    {"ini intersection", {{"inv.ini", kWebDb}}, {}, "app:&web",
     "web01.example.net=web01.example.net:1500 web02.example.net=web02.example.net:1500 "
     "web03.example.net=web03.example.net:1500"},
    {"ini exclusion", {{"inv.ini", kWebDb}}, {}, "app:!web:!db-a", "db-b=db-b:1400"},
    {"exclusion alone starts from all", {{"inv.ini", kWebDb}}, {}, "!web", "db-a=db-a:1400 db-b=db-b:1400"},
    {"operators apply after unions whatever their place", {{"inv.ini", kWebDb}}, {},
     "!db-a:db:&app", "db-b=db-b:1400"},
    {"glob over hosts", {{"inv.ini", kWebDb}}, {}, "web0[13]*",
     "web01.example.net=web01.example.net:1500 web03.example.net=web03.example.net:1500"},
    {"subscript of a group", {{"inv.ini", kWebDb}}, {}, "web[1:]",
     "web02.example.net=web02.example.net:1500 web03.example.net=web03.example.net:1500"},
    {"negative subscript", {{"inv.ini", kWebDb}}, {}, "web[-1]",
     "web03.example.net=web03.example.net:1500"},
    {"subscript range with a dash", {{"inv.ini", kWebDb}}, {}, "web[0-1]",
     "web01.example.net=web01.example.net:1500 web02.example.net=web02.example.net:1500"},
    {"a glob ending in a bracket is no subscript", {{"inv.ini", kWebDb}}, {}, "db-[a]",
     "db-a=db-a:1400"},
    {"star is all", {{"inv.ini", kWebDb}}, {}, "*:!web", "db-a=db-a:1400 db-b=db-b:1400"},
    {"ini host vars, ansible_host and vorrel_host",
     {{"inv.ini",
       "alias1 ansible_host=10.1.0.1\n"
       "alias2 ansible_host=10.1.0.2 vorrel_host=\"10.2.0.2\" vorrel_port='1401'\n"
       "v6 ansible_host=[2001:db8::7] # a comment\n"
       "[2001:db8::9]:22\n"
       "2001:db8::10\n"}},
     {}, "all",
     "alias1=10.1.0.1:1337 alias2=10.2.0.2:1401 v6=[2001:db8::7]:1337 "
     "2001:db8::9=[2001:db8::9]:1337 2001:db8::10=[2001:db8::10]:1337"},
    {"ini host-line port is the SSH port, not ours",
     {{"inv.ini", "[web]\nweb1:2222\nweb2:2222 vorrel_port=1400\n"}}, {}, "web",
     "web1=web1:1337 web2=web2:1400"},
    {"ini var precedence: host > child group > parent group > all",
     {{"inv.ini",
       "[all:vars]\nvorrel_port=1001\n"
       "[top:children]\nmid\n[top:vars]\nvorrel_port=1002\n"
       "[mid:children]\nleaf\n[mid:vars]\nvorrel_port=1003\n"
       "[leaf]\nh1\nh2 vorrel_port=1005\n"
       "[other]\nh3\n[mid]\nh4\n"}},
     {}, "all", "h1=h1:1003 h2=h2:1005 h3=h3:1001 h4=h4:1003"},
    {"ini equal depth: the later group name wins",
     {{"inv.ini", "[b]\nh\n[a]\nh\n[a:vars]\nvorrel_port=1001\n[b:vars]\nvorrel_port=1002\n"}}, {},
     "all", "h=h:1002"},
    {"ini zero padding and steps",
     {{"inv.ini", "n[008:012:2]\nx[:2]\nm[a:c:2]-[Y:Z]\n"}}, {}, "all",
     "n008=n008:1337 n010=n010:1337 n012=n012:1337 x0=x0:1337 x1=x1:1337 x2=x2:1337 "
     "ma-Y=ma-Y:1337 ma-Z=ma-Z:1337 mc-Y=mc-Y:1337 mc-Z=mc-Z:1337"},
    {"ini host before any section and in a group later is not ungrouped",
     {{"inv.ini", "early\nloose\n[g]\nearly\n"}}, {"early:2000"}, "ungrouped",
     "early:2000=early:2000 loose=loose:1337"},
    {"pattern with a bracketed IPv6 address", {}, {"[::1]:2000", "::2"}, "[::1],[::2]",
     "[::1]:2000=[::1]:2000 ::2=[::2]:1337"},
    {"ini host in two groups is one host",
     {{"inv.ini", "[a]\nh vorrel_port=1001\n[b]\nh\n"}}, {}, "a:b", "h=h:1001"},
    {"ini hosts before any section are ungrouped",
     {{"inv.ini", "; comment\n# comment\nloose\n\n[g]\nin\n"}}, {}, "ungrouped",
     "loose=loose:1337"},
    {"ini empty group selects nothing", {{"inv.ini", "[g]\n[h]\nx\n"}}, {}, "g",
     "host pattern \"g\" selects no hosts", true},
    {"pattern part matching nothing is an error", {{"inv.ini", kWebDb}}, {}, "web:wbe",
     "host pattern \"web:wbe\": no group or host matches \"wbe\"", true},
    {"exclusion of an unknown name is an error", {{"inv.ini", kWebDb}}, {}, "all:!dbb",
     "no group or host matches \"dbb\"", true},
    {"disjoint intersection", {{"inv.ini", kWebDb}}, {}, "web:&db",
     "host pattern \"web:&db\" selects no hosts", true},
    {"subscript out of range", {{"inv.ini", kWebDb}}, {}, "web[5]", "out of range", true},
    {"regular expressions are refused", {{"inv.ini", kWebDb}}, {}, "~web.*",
     "regular expressions (\"~web.*\") are not supported; use globs", true},
    {"ini unknown section type", {{"inv.ini", "[a]\nh\n[a:kids]\nb\n"}}, {}, "all",
     "inv.ini:3: section [a:kids] has the unknown type \"kids\"", true},
    {"ini host var without =", {{"inv.ini", "[a]\nh1\nh2 port\n"}}, {}, "all",
     "inv.ini:3: expected key=value after the host \"h2\", got \"port\"", true},
    {"ini unclosed quote", {{"inv.ini", "h ansible_host=\"x\n"}}, {}, "all",
     "inv.ini:1: no closing quotation", true},
    {"ini undefined child group", {{"inv.ini", "[a:children]\nb\nc\n[c]\nh\n"}}, {}, "all",
     "inv.ini:2: section [a:children] names the group \"b\", which is not defined", true},
    {"ini child defined later is fine", {{"inv.ini", "[a:children]\nb\n[b]\nh\n"}}, {}, "a",
     "h=h:1337"},
    {"ini vars for undefined group", {{"inv.ini", "[a]\nh\n[b:vars]\nx=1\n"}}, {}, "all",
     "inv.ini:3: section [b:vars] is for a group that is not defined", true},
    {"ini vars line without =", {{"inv.ini", "[a]\nh\n[a:vars]\nnothing\n"}}, {}, "all",
     "inv.ini:4: expected key=value in [a:vars], got \"nothing\"", true},
    {"ini cycle of children",
     {{"inv.ini", "[a:children]\nb\n[b:children]\nc\n[c:children]\na\n[c]\nh\n"}}, {}, "all",
     "makes a cycle of groups", true},
    {"ini group as its own child", {{"inv.ini", "[a:children]\na\n"}}, {}, "all",
     "inv.ini:2: the group \"a\" cannot be its own child", true},
    {"ini bad vorrel_port", {{"inv.ini", "[a]\nh vorrel_port=http\n"}}, {}, "all",
     "inv.ini:2: vorrel_port \"http\" of host \"h\" is not a port number (1 to 65535)", true},
    {"ini bad group vorrel_port, reported where it is set",
     {{"inv.ini", "[a]\nh\n[a:vars]\nvorrel_port=99999\n"}}, {}, "all", "inv.ini:4: vorrel_port",
     true},
    {"ini range with unequal padding", {{"inv.ini", "w[01:100]\n"}}, {}, "all",
     "inv.ini:1: host range \"w[01:100]\" pads its start with zeros", true},
    {"ini range backwards", {{"inv.ini", "w[5:1]\n"}}, {}, "all", "starts after its end", true},
    {"ini range of mixed kinds", {{"inv.ini", "w[1:c]\n"}}, {}, "all",
     "neither numeric ([01:20]) nor alphabetic", true},
    {"ini range too large", {{"inv.ini", "w[0:99999999]\n"}}, {}, "all",
     "makes more than 200000 hosts", true},
    {"ini nested ranges too large together", {{"inv.ini", "w[0:999]-[0:999]\n"}}, {}, "all",
     "makes more than 200000 hosts", true},
    {"ini range zero step", {{"inv.ini", "w[1:3:0]\n"}}, {}, "all", "invalid step", true},
    {"ini bad SSH port", {{"inv.ini", "w:ssh\n"}}, {}, "all",
     "inv.ini:1: port \"ssh\" of \"w:ssh\" is not a number", true},
    {"ini alias without address", {{"inv.ini", "[a]\nmy_host!\n"}}, {}, "all",
     "inv.ini:2: the host \"my_host!\" is not a host name or IP address (set vorrel_host or "
     "ansible_host)",
     true},
    {"ini bad ansible_host", {{"inv.ini", "h ansible_host=a/b\n"}}, {}, "all",
     "inv.ini:1: the address \"a/b\" of host \"h\" is not a host name or IP address", true},

    // YAML.
    {"yaml groups, children, vars and ranges",
     {{"inv.yml",
       "all:\n"
       "  vars:\n"
       "    vorrel_port: 1001\n"
       "  hosts:\n"
       "    solo:\n"
       "  children:\n"
       "    web:\n"
       "      hosts:\n"
       "        web[1:2]:\n"
       "        web3:\n"
       "          vorrel_port: 1400\n"
       "          ansible_host: 10.0.0.3\n"
       "      vars:\n"
       "        vorrel_port: 1002\n"
       "    app:\n"
       "      children:\n"
       "        web:\n"
       "        db:\n"
       "          hosts:\n"
       "            db1.example.net:\n"}},
     {}, "all",
     "solo=solo:1001 web1=web1:1002 web2=web2:1002 web3=10.0.0.3:1400 "
     "db1.example.net=db1.example.net:1001"},
    {"yaml intersection and exclusion",
     {{"inv.yaml",
       "web:\n  hosts:\n    w[1:4]:\n"
       "canary:\n  hosts:\n    w2:\n    w4:\n"
       "broken:\n  hosts:\n    w4:\n"}},
     {}, "web:&canary:!broken", "w2=w2:1337"},
    {"yaml top-level groups are children of all; ungrouped",
     {{"inv.yaml", "all:\n  hosts:\n    a:\nother:\n  hosts:\n    b:\n"}}, {}, "ungrouped",
     "a=a:1337"},
    {"yaml sniffed without extension", {{"hosts", "---\nall:\n  hosts:\n    h1:\n"}}, {}, "all",
     "h1=h1:1337"},
    {"yaml sniffed from a lone mapping key", {{"hosts", "# fleet\nweb:\n  hosts:\n    h1:\n"}}, {},
     "web", "h1=h1:1337"},
    {"json is read as yaml",
     {{"inv.json", R"({"web": {"hosts": {"h1": {"vorrel_port": 1400}, "h2": null}}})"}}, {}, "web",
     "h1=h1:1400 h2=h2:1337"},
    {"yaml hosts as a list is an error",
     {{"inv.yml", "all:\n  hosts:\n    - a\n    - b\n"}}, {}, "all",
     "inv.yml:2: the hosts of the group \"all\" are not a mapping", true},
    {"yaml unknown group key", {{"inv.yml", "web:\n  host:\n    a:\n"}}, {}, "all",
     "inv.yml:2: the group \"web\" has the key \"host\"; only \"hosts\", \"children\" and \"vars\" "
     "are valid",
     true},
    {"yaml syntax error has a line", {{"inv.yml", "web:\n  hosts:\n    a: [\n"}}, {}, "all",
     "inv.yml:4:", true},
    {"yaml top level not a mapping", {{"inv.yml", "- a\n- b\n"}}, {}, "all",
     "inv.yml:1: the top level is not a mapping of groups", true},
    {"yaml cycle through children",
     {{"inv.yml",
       "a:\n  children:\n    b:\n      hosts:\n        h:\n"
       "b:\n  children:\n    a:\n"}},
     {}, "all", "makes a cycle of groups", true},
    {"yaml non-scalar vorrel_port", {{"inv.yml", "g:\n  hosts:\n    h:\n      vorrel_port: [1]\n"}},
     {}, "all", "inv.yml:4: vorrel_port of host \"h\" is not a port number", true},
    {"yaml all cannot be a child", {{"inv.yml", "g:\n  children:\n    all:\n"}}, {}, "all",
     "inv.yml:3: the group \"all\" cannot be a child of \"g\"", true},

    // Several sources in one inventory.
    {"inventories merge; -H duplicates of inventory hosts fold",
     {{"a.ini", "[web]\nw1 ansible_host=10.0.0.1\n"},
      {"b.yml", "web:\n  hosts:\n    w2:\n      ansible_host: 10.0.0.2\n"}},
     {"10.0.0.2", "extra"}, "all",
     "10.0.0.2=10.0.0.2:1337 extra=extra:1337 w1=10.0.0.1:1337"},
    {"a group of one file gets children from another",
     {{"a.ini", "[web]\nw1\n"}, {"b.ini", "[fleet:children]\nweb\n"}}, {}, "fleet", "w1=w1:1337"},
    {"no sources", {}, {}, "all", "no targets: name hosts with -H, -f or -i", true},
    {"empty pattern", {}, {"a"}, " , ", "empty host pattern", true},
};

TEST(SelectTargets, InventoryAndPatternTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    TargetSources sources;
    sources.hosts = c.hosts;
    for (const File& f : c.inventories) sources.inventories.push_back(dir.WriteFile(f.name, f.text));
    sources.pattern = c.pattern;
    Result<std::vector<Target>> got = SelectTargets(sources);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << Show(*got);
      // Error texts name files by the path given; compare from the file name on.
      std::string text = got.error().text();
      const std::string prefix = dir.path() + "/";
      for (size_t p; (p = text.find(prefix)) != std::string::npos;) text.erase(p, prefix.size());
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(Show(*got), c.want);
    }
  }
}

TEST(SelectTargets, TargetFileWithCommentsBlankLinesAndStdin) {
  Folder dir;
  const std::string text =
      "# fleet\n"
      "\n"
      "  web1   # the first\n"
      "web2:1400,web3\n"
      "[::1]:1500\n"
      "web1\n";
  TargetSources sources;
  sources.files = {dir.WriteFile("targets.txt", text)};
  sources.default_port = 2000;
  Result<std::vector<Target>> got = SelectTargets(sources);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Show(*got), "web1=web1:2000 web2:1400=web2:1400 web3=web3:2000 [::1]:1500=[::1]:1500");

  // The same through standard input.
  const std::string path = dir.WriteFile("stdin.txt", text);
  const int saved = dup(0);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 0), 0);
  close(fd);
  sources.files = {"-"};
  Result<std::vector<Target>> from_stdin = SelectTargets(sources);
  dup2(saved, 0);
  close(saved);
  ASSERT_TRUE(from_stdin.ok()) << from_stdin.error().text();
  EXPECT_EQ(Show(*from_stdin), Show(*got));
}

TEST(SelectTargets, TargetFileErrorsNameTheLine) {
  Folder dir;
  TargetSources sources;
  sources.files = {dir.WriteFile("t.txt", "web1\n\nweb2:http\n")};
  Result<std::vector<Target>> got = SelectTargets(sources);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            dir.path() + "/t.txt:3: target \"web2:http\": port \"http\" is not a number from 1 to "
                         "65535");

  sources.files = {dir.path() + "/missing.txt"};
  got = SelectTargets(sources);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "open " + dir.path() + "/missing.txt: no such file or directory");
}

TEST(SelectTargets, FifoAsTargetFileOrInventoryIsRefusedNotWaitedOn) {
  Folder dir;
  const std::string fifo = dir.path() + "/hosts.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool inventory : {false, true}) {
    SCOPED_TRACE(inventory ? "inventory" : "target file");
    TargetSources sources;
    (inventory ? sources.inventories : sources.files) = {fifo};
    Result<std::vector<Target>> got = SelectTargets(sources);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "read " + fifo + ": not a regular file");
  }
}

TEST(SelectTargets, InventoryValueWithCommaIsAHostList) {
  TargetSources sources;
  sources.inventories = {"web1,web2:1400,"};
  Result<std::vector<Target>> got = SelectTargets(sources);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Show(*got), "web1=web1:1337 web2:1400=web2:1400");
}

TEST(SelectTargets, AliasesCannotMultiplyAYamlInventory) {
  // Each level refers to the one before ten times: without a bound the walk is 10^9 nodes.
  std::string text = "a0: &a0\n  hosts:\n    h:\n";
  std::string prev = "a0";
  for (int i = 1; i <= 9; ++i) {
    std::string name = "a" + std::to_string(i);
    text += name + ": &" + name + "\n  children:\n";
    for (int k = 0; k < 10; ++k) {
      text += "    " + name + "_" + std::to_string(k) + ": *" + prev + "\n";
    }
    prev = name;
  }
  Inventory inv;
  Status st = inv.AddInventoryText(text, "bomb.yml", InventoryFormat::kYaml);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("aliases expand the inventory too much"), std::string::npos)
      << st.error().text();
}

TEST(SelectTargets, DeepNestingIsBounded) {
  // A chain of children sections longer than the bound.
  std::string ini;
  for (int i = 0; i < kMaxGroupDepth + 5; ++i) {
    ini += "[g" + std::to_string(i) + ":children]\ng" + std::to_string(i + 1) + "\n";
  }
  ini += "[g" + std::to_string(kMaxGroupDepth + 5) + "]\nh\n";
  Inventory inv;
  ASSERT_TRUE(inv.AddInventoryText(ini, "deep.ini", InventoryFormat::kIni).ok());
  Result<std::vector<Target>> got = inv.Select("all", 1337);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("nested more than 64 deep"), std::string::npos)
      << got.error().text();

  // Deeply nested YAML fails with an error, not a crash.
  std::string yaml;
  for (int i = 0; i < 5000; ++i) yaml += "[";
  Inventory inv2;
  EXPECT_FALSE(inv2.AddInventoryText(yaml, "deep.yml", InventoryFormat::kYaml).ok());
  std::string nested = "g0:\n";
  for (int i = 1; i < 100; ++i) {
    nested += std::string(2 * (2 * i - 1), ' ') + "children:\n" + std::string(4 * i, ' ') + "g" +
              std::to_string(i) + ":\n";
  }
  Inventory inv3;
  Status st = inv3.AddInventoryText(nested, "deep.yml", InventoryFormat::kYaml);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("groups nested more than 64 deep"), std::string::npos)
      << st.error().text();
}

TEST(SelectTargets, WideInventoriesStayCheap) {
  // One host in 50,000 groups, each of which also has the same child group holding 50,000
  // hosts: walking every group for every host would take billions of steps. A regression
  // here shows as this test running into its time bound.
  std::string ini;
  for (int i = 0; i < 50000; ++i) {
    const std::string g = "g" + std::to_string(i);
    ini += "[" + g + "]\nshared\n[" + g + ":children]\nleaf\n";
  }
  ini += "[leaf]\nx[00000:49999]\n[leaf:vars]\nvorrel_port=1400\n";
  Inventory inv;
  ASSERT_TRUE(inv.AddInventoryText(ini, "wide.ini", InventoryFormat::kIni).ok());
  Result<std::vector<Target>> got = inv.Select("all", 1337);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 50001u);
  EXPECT_EQ(got->front(), (Target{"shared", "shared", 1337}));
  EXPECT_EQ(got->back(), (Target{"x49999", "x49999", 1400}));
}

TEST(ExpandHostRange, Forms) {
  struct Row {
    const char* in;
    std::vector<std::string> out;
  };
  const Row rows[] = {
      {"plain", {"plain"}},
      {"web[01:03].example.net", {"web01.example.net", "web02.example.net", "web03.example.net"}},
      {"db-[a:c]", {"db-a", "db-b", "db-c"}},
      {"[y:B]", {"y", "z", "A", "B"}},
      {"n[9:11]", {"n9", "n10", "n11"}},
      {"n[0:10:5]", {"n0", "n5", "n10"}},
      {"r[1:2]c[1:2]", {"r1c1", "r1c2", "r2c1", "r2c2"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    Result<std::vector<std::string>> got = ExpandHostRange(r.in);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, r.out);
  }
  std::string many_ranges;
  for (int i = 0; i < 300; ++i) many_ranges += "[1:1]";
  for (const std::string& bad : std::vector<std::string>{"w[1]", "w[1:", "w1]", "w[:]", "w[a:3]",
                                                         "w[1:2:x]", many_ranges}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ExpandHostRange(bad).ok());
  }
}

}  // namespace
}  // namespace vorrel::ctl
