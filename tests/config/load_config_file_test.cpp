// The bpftrace half of the configuration file: each setting taken only when its value has the
// right kind, everything else passed over in silence.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace kestrix::config {
namespace {

using kestrix::testing::TempDir;
using kestrix::testing::WriteFile;

}  // namespace

// Kept in the namespace of the settings and out of the unnamed one, because gtest's EXPECT_EQ
// finds the operator by argument-dependent lookup, which does not look into unnamed namespaces. A
// field left out of this chain could differ without failing a test.
inline bool operator==(const Settings& a, const Settings& b) {
  return a.BpftracePath == b.BpftracePath && a.ScriptPath == b.ScriptPath &&
         a.VarDefs == b.VarDefs && a.Insecure == b.Insecure;
}
// gtest finds this by the same lookup and calls it when a comparison fails, so the failure shows
// named fields rather than raw bytes.
inline void PrintTo(const Settings& s, std::ostream* os) { *os << FormatSettings(s); }

namespace {

struct FileCase {
  const char* name;
  const char* yaml;
  // Filled in the order path, script, definitions, insecure. What a row leaves out is
  // value-initialised, so {} expects settings untouched by the file.
  Settings want;
};

// A value of the wrong kind is no error: every row must decode successfully, and its field just
// stays empty or false. With "bpftrace_path: 7" and "script_path: /k.bt", the number is dropped
// and the script path is still taken.
TEST(DecodeSettings, TakesEachSettingOnlyWhenItsValueHasTheRightKind) {
  const FileCase cases[] = {
      {"all four",
       "bpftrace_path: /opt/bpftrace\nscript_path: /etc/k.bt\nvar_defs: \"a:counter\"\n"
       "insecure: true\n",
       {"/opt/bpftrace", "/etc/k.bt", "a:counter", true}},
      {"empty file", "", {}},
      {"only comments", "# nothing here\n", {}},
      {"the common half only", "address: 0.0.0.0\nport: 9100\nlog:\n  level: info\n", {}},
      {"a plain number is not a string", "var_defs: 5\n", {}},
      {"a quoted number is", "var_defs: '5'\n", {"", "", "5", false}},
      {"a tagged number is", "var_defs: !!str 5\n", {"", "", "5", false}},
      {"a float is not", "script_path: 1.5\n", {}},
      {"a boolean is not", "script_path: true\n", {}},
      {"a null is not", "script_path: null\nvar_defs:\nbpftrace_path: ~\n", {}},
      {"a quoted null is", "script_path: 'null'\n", {"", "null", "", false}},
      {"a list is not", "script_path: [a, b]\n", {}},
      {"a mapping is not", "script_path: {a: b}\n", {}},
      {"one bad kind leaves the others",
       "bpftrace_path: 7\nscript_path: /k.bt\n",
       {"", "/k.bt", "", false}},
      {"a block text is",
       "var_defs: |-\n  a:counter,b:hist\n",
       {"", "", "a:counter,b:hist", false}},
      {"yes is a text, not a boolean", "insecure: yes\n", {}},
      {"insecure as a text", "insecure: 'true'\n", {}},
      {"insecure as a number", "insecure: 1\n", {}},
      {"insecure false", "insecure: false\n", {}},
      {"insecure True", "insecure: True\n", {"", "", "", true}},
      {"keys match case", "Script_Path: /k.bt\nINSECURE: true\n", {}},
      {"nested keys are not the settings", "log:\n  script_path: /k.bt\n", {}},
  };
  TempDir dir;
  for (const FileCase& c : cases) {
    std::string path = dir / "kestrix.yaml";
    WriteFile(path, c.yaml);
    errors::Result<Settings> got = DecodeSettings(ReadConfigFile(path));
    // Asserted rather than expected, since value() below needs a successful result; the first row
    // that fails to decode ends the test.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
}

TEST(DecodeSettings, FailsWhenTheFileCannotBeReadOrIsNoMapping) {
  // Made before the table, because the row for the missing file builds its expected message from
  // this directory's path.
  TempDir dir;
  const struct {
    const char* name;
    const char* yaml;  // nullptr: no file at all
    std::string error;
  } cases[] = {
      {"missing", nullptr, "open " + (dir / "k.yaml") + ": No such file or directory"},
      {"not YAML", "script_path: [a\n", "yaml: line 2: end of sequence flow not found"},
      {"a list", "- script_path: /k.bt\n",
       "yaml: line 1: expected a mapping at the top level, found a sequence"},
      {"a text", "script_path\n",
       "yaml: line 1: expected a mapping at the top level, found a string"},
      {"a key twice", "script_path: /a.bt\nscript_path: /b.bt\n",
       "yaml: line 2: mapping key \"script_path\" already defined at line 1"},
  };
  for (const auto& c : cases) {
    std::string path = dir / "k.yaml";
    // Clears what the previous row wrote, so a row with a null yaml finds no file wherever it
    // stands in the table. Removing a file that is not there is no error.
    std::filesystem::remove(path);
    if (c.yaml != nullptr) WriteFile(path, c.yaml);
    errors::Result<Settings> got = DecodeSettings(ReadConfigFile(path));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }

  // On Linux a directory can be opened for reading and only the read then fails, yet the message
  // must have the same "open" form as for a missing file.
  errors::Result<Settings> directory = DecodeSettings(ReadConfigFile(dir.path().string()));
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "open " + dir.path().string() + ": Is a directory");
}

TEST(FormatSettings, ShowsTheFieldNamesWithTheirValues) {
  // Strings are printed without quotes, so an empty one leaves nothing between its colon and the
  // next space.
  EXPECT_EQ(FormatSettings({"/usr/bin/bpftrace", "/k.bt", "a:counter", false}),
            "{BpftracePath:/usr/bin/bpftrace ScriptPath:/k.bt VarDefs:a:counter Insecure:false}");
  EXPECT_EQ(FormatSettings({"", "", "", true}),
            "{BpftracePath: ScriptPath: VarDefs: Insecure:true}");
}

}  // namespace
}  // namespace kestrix::config
