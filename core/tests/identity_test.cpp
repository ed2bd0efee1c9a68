/*
 * Tests how a device identity is read from and written to JSON, kept in a file, and turned into a
 * signing key. The JSON functions are checked on their own first, then through FileIdentityStore,
 * whose save goes through a temporary file beside the target and whose load gives none for
 * whatever is no identity. The file tests share a fixture that makes a fresh folder and removes it
 * afterwards. Signing keys are checked against known vectors and libsodium. load_identity_with_key
 * joins both halves: it needs a stored identity and a key text that decodes.
 */
#include "brennic/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brennic/verify.h"
#include "test_files.h"

namespace brennic {

[[maybe_unused]] static void PrintTo(const Identity& id, std::ostream* os) {
  *os << "Identity{" << id.device_id << ", " << id.node_token << ", " << id.secret_key << ", "
      << (id.username ? *id.username : "<none>") << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The secret key in lower case; the next constant has the same bytes in upper case, and kPublic is
// the public key that must be derived from either.
constexpr std::string_view kKey =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kKeyUpper =
    "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60";
constexpr std::string_view kPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Called without an argument it has the name anna. Passing std::nullopt gives an identity without
// a name, which is not equal to one with an empty name.
Identity sample(std::optional<std::string> username = "anna") {
  return Identity("dev-1", "tok-1", std::string(kKey), std::move(username));
}

// fs::status follows links, so for a link this is the mode of its target.
fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  return lower_hex(bytes);
}

// A fresh folder per test, removed with everything in it afterwards.
class FileIdentityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in the string itself, so dir_ is taken from `pattern` after the
    // call.
    std::string pattern = (fs::temp_directory_path() / "brennic-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Some tests take permission bits away, so the owner's rights come back before the folder is
    // listed and deleted. Errors are ignored, as cleaning up should not fail a test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // A folder gets its rights back while it is the current entry; the iterator descends into it
    // at the next step.
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      if (entry.is_directory(ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

// ---- reading the JSON text ---------------------------------------------------------------

struct ReadCase {
  // Becomes part of the test's name, where GoogleTest accepts just letters, digits and
  // underscores.
  const char* name;
  std::string text;
  std::optional<Identity> expected;  // none: the text is a fault
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

// The three required members without braces, so that a case can put further members before or
// after them.
const std::string kBody =
    R"("device_id":"dev-1","node_token":"tok-1","secret_key":")" + std::string(kKey) + R"(")";

// The cases above the blank line must be read, those below it are faults. username may be missing
// or null; unknown keys are skipped even when repeated, but a known key given twice is a fault.
// The array form needs exactly four values, in the order device_id, node_token, secret_key,
// username. Just JSON white space may surround the value, so a form feed or a NUL is a fault.
// Bytes that are not UTF-8 are refused even inside a value that is otherwise ignored.
std::vector<ReadCase> read_cases() {
  const std::string k(kKey);
  return {
      {"Compact", "{" + kBody + R"(,"username":"anna"})", sample()},
      {"NoUsername", "{" + kBody + "}", sample(std::nullopt)},
      {"NullUsername", "{" + kBody + R"(,"username":null})", sample(std::nullopt)},
      {"KeysInAnyOrder",
       R"({"username":"anna","secret_key":")" + k +
           R"(","node_token":"tok-1","device_id":"dev-1"})",
       sample()},
      {"WhiteSpaceAround", " \t\r\n{ " + kBody + R"( , "username" : "anna" } )" + "\t\r\n ",
       sample()},
      {"EscapedKeyAndValue",
       R"({"device\u005fid":"d\"\\\n\u00fc","node_token":"tok-1","secret_key":")" + k + R"("})",
       Identity("d\"\\\n\xC3\xBC", "tok-1", k, std::nullopt)},
      {"EmptyTexts", R"({"device_id":"","node_token":"","secret_key":"","username":""})",
       Identity("", "", "", "")},
      {"UnknownKeysIgnored",
       "{" + kBody + R"(,"extra":[1,{"a":[]}],"more":{"x":{"y":null}},"n":1.5,"username":"anna"})",
       sample()},
      {"UnknownKeyTwiceIgnored", "{" + kBody + R"(,"extra":1,"extra":2})", sample(std::nullopt)},
      {"ArrayForm", R"([ "dev-1", "tok-1", ")" + k + R"(", "anna" ])", sample()},
      {"ArrayFormNullUsername", R"(["dev-1","tok-1",")" + k + R"(",null])", sample(std::nullopt)},

      {"Empty", "", std::nullopt},
      {"OnlyWhiteSpace", " \t\r\n", std::nullopt},
      {"DeviceIdTwice", R"({"device_id":"x",)" + kBody + "}", std::nullopt},
      {"UsernameTwice", "{" + kBody + R"(,"username":"a","username":"b"})", std::nullopt},
      {"DeviceIdNumber", R"({"device_id":5,"node_token":"tok-1","secret_key":")" + k + R"("})",
       std::nullopt},
      {"DeviceIdNull", R"({"device_id":null,"node_token":"tok-1","secret_key":")" + k + R"("})",
       std::nullopt},
      {"NodeTokenMissing", R"({"device_id":"dev-1","secret_key":")" + k + R"("})", std::nullopt},
      {"SecretKeyMissing", R"({"device_id":"dev-1","node_token":"tok-1","username":"anna"})",
       std::nullopt},
      {"SecretKeyNumber", R"({"device_id":"dev-1","node_token":"tok-1","secret_key":1})",
       std::nullopt},
      {"UsernameNumber", "{" + kBody + R"(,"username":7})", std::nullopt},
      {"TrailingCharacter", "{" + kBody + "}x", std::nullopt},
      {"TrailingSecondObject", "{" + kBody + "}{}", std::nullopt},
      {"NulThenText", "{" + kBody + "}" + std::string(1, '\0') + "trailing", std::nullopt},
      {"NulAtTheEnd", "{" + kBody + "}" + std::string(1, '\0'), std::nullopt},
      {"LeadingFormFeed", "\f{" + kBody + "}", std::nullopt},
      {"ByteOrderMark", "\xEF\xBB\xBF{" + kBody + "}", std::nullopt},
      {"NotAnObject", R"("dev-1")", std::nullopt},
      {"Null", "null", std::nullopt},
      {"ArrayOfThree", R"(["dev-1","tok-1",")" + k + R"("])", std::nullopt},
      {"ArrayOfFive", R"(["dev-1","tok-1",")" + k + R"(",null,1])", std::nullopt},
      {"Unterminated", "{" + kBody, std::nullopt},
      {"UnknownValueInvalid", "{" + kBody + R"(,"extra":[1,}})", std::nullopt},
      {"InvalidUtf8InValue", "{" + kBody + ",\"username\":\"\xFC\"}", std::nullopt},
      {"InvalidUtf8InUnknownValue", "{" + kBody + ",\"x\":\"\xC3\x28\"}", std::nullopt},
      {"Utf8Surrogate", "{" + kBody + ",\"username\":\"\xED\xA0\x80\"}", std::nullopt},
      {"LoneEscapedSurrogate", "{" + kBody + R"(,"username":"\ud800"})", std::nullopt},
  };
}

// Joins the folder fixture with the case parameter, so each case runs in a folder of its own.
class IdentityReadTest : public FileIdentityStoreTest,
                         public ::testing::WithParamInterface<ReadCase> {};

TEST_P(IdentityReadTest, FromJsonAndFromFile) {
  const ReadCase& c = GetParam();
  auto read = identity_from_json(c.text);
  // Accepted or refused is compared first, so a text that is wrongly refused prints its fault.
  EXPECT_EQ(read.has_value(), c.expected.has_value()) << (read ? "" : read.error());
  if (read && c.expected) {
    EXPECT_EQ(*read, *c.expected);
  }

  // The file store reads the same text the same way, a fault being no identity.
  write_file(dir_ / "identity.json", c.text);
  EXPECT_EQ(FileIdentityStore(dir_ / "identity.json").load(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentityReadTest, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdentityRead, FaultNamesTheFirstMissingFieldAndTheRecord) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // With several fields absent, the first in the order device_id, node_token, secret_key is named,
  // and the order in the text does not matter. username is not among these faults, as it may be
  // absent. An array of the wrong length is reported by its length, not by a field.
  const Case cases[] = {
      {"{}", "missing field `device_id`"},
      {R"({"secret_key":"k","node_token":"t"})", "missing field `device_id`"},
      {R"({"device_id":"d","secret_key":"k"})", "missing field `node_token`"},
      {R"({"device_id":"d","node_token":"t"})", "missing field `secret_key`"},
      {R"(["d","t"])", "invalid length 2, expected struct Identity with 4 elements"},
      {"5", "invalid type: integer `5`, expected struct Identity"},
  };
  for (const Case& c : cases) {
    auto read = identity_from_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.fault) << c.text;
  }
}

// ---- writing the JSON text ---------------------------------------------------------------

TEST(IdentityWrite, CompactTextInFieldOrder) {
  struct Case {
    Identity identity;
    std::string text;
  };
  const std::string k(kKey);
  const Case cases[] = {
      {sample(), R"({"device_id":"dev-1","node_token":"tok-1","secret_key":")" + k +
                     R"(","username":"anna"})"},
      {sample(std::nullopt),
       R"({"device_id":"dev-1","node_token":"tok-1","secret_key":")" + k + R"(","username":null})"},
      {Identity("", "", "", ""),
       R"({"device_id":"","node_token":"","secret_key":"","username":""})"},
      // Quotation mark, backslash and control characters escaped; slash, DEL and other
      // characters as their UTF-8 bytes.
      {Identity("a\"b\\c/d", "\b\f\n\r\t", std::string("\x01\x1f\x00", 3),
                "\x7f\xC3\xBC\xE2\x82\xAC"),
       R"({"device_id":"a\"b\\c/d","node_token":"\b\f\n\r\t","secret_key":"\u0001\u001f\u0000",)"
       "\"username\":\"\x7f\xC3\xBC\xE2\x82\xAC\"}"},
  };
  // Besides matching the exact text, each identity must survive being read back. That includes the
  // NUL, which the explicit length 3 keeps in the case and which is written as an escape.
  for (const Case& c : cases) {
    const std::string text = identity_to_json(c.identity);
    EXPECT_EQ(text, c.text);
    auto back = identity_from_json(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.identity);
  }
}

TEST(IdentityWrite, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Each byte that cannot belong to a valid sequence gives one replacement character: ED may not
  // be followed by A0, nor F4 by 90, so these texts give three and four. The C3 at the end lacks
  // its second byte and gives one.
  const Identity odd("\xFF", "a\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80");
  const std::string text = identity_to_json(odd);
  auto back = identity_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(*back, Identity(r, "a" + r, r + r + r, r + r + r + r));
}

// ---- the file store ----------------------------------------------------------------------

TEST_F(FileIdentityStoreTest, SaveCreatesFoldersAndReplacesThroughPrivateTemporary) {
  // Neither `a` nor `b` exists yet, so save has to create both.
  const FileIdentityStore store(dir_ / "a" / "b" / "identity.json");
  EXPECT_EQ(store.temporary_path(), dir_ / "a" / "b" / "identity.tmp");
  ASSERT_TRUE(store.save(sample()).has_value());

  EXPECT_EQ(read_file(store.path()), identity_to_json(sample()));
  // The file holds the secret key, so just its owner may read and write it: mode 0600.
  EXPECT_EQ(mode_of(store.path()), fs::perms::owner_read | fs::perms::owner_write);
  // A temporary file left here would be a second copy of the secret.
  EXPECT_FALSE(fs::exists(store.temporary_path()));
  EXPECT_EQ(store.load(), sample());

  // A later save replaces the earlier identity.
  ASSERT_TRUE(store.save(sample(std::nullopt)).has_value());
  EXPECT_EQ(read_file(store.path()), R"({"device_id":"dev-1","node_token":"tok-1","secret_key":")" +
                                         std::string(kKey) + R"(","username":null})");
  EXPECT_EQ(store.load(), sample(std::nullopt));
}

TEST_F(FileIdentityStoreTest, LeftoverTemporaryOfOtherModeIsOverwritten) {
  const FileIdentityStore store(dir_ / "identity.json");
  // The leftover is longer than the text of sample() and readable by others, so kept content would
  // show as a tail of x and a kept mode as 0644.
  write_file(store.temporary_path(), std::string(1000, 'x'));
  fs::permissions(store.temporary_path(), fs::perms(0644));

  ASSERT_TRUE(store.save(sample()).has_value());
  EXPECT_EQ(mode_of(store.path()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(store.path()), identity_to_json(sample()));
  EXPECT_FALSE(fs::exists(store.temporary_path()));
}

// Whatever stands at identity.tmp before a save, nothing outside the data folder is written:
// the save makes a fresh temporary file of its own.
TEST_F(FileIdentityStoreTest, SaveNeverWritesThroughWhatStandsAtTheTemporaryPath) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& temporary, const fs::path& outside);
  };
  const Case cases[] = {
      {"a link to a file outside",
       [](const fs::path& temporary, const fs::path& outside) {
         fs::create_symlink(outside, temporary);
       }},
      {"a link to a file not yet there",
       [](const fs::path& temporary, const fs::path& outside) {
         // Leaves a link without a target. Opening it with O_CREAT but without O_EXCL would create
         // the file outside.
         fs::remove(outside);
         fs::create_symlink(outside, temporary);
       }},
      {"a second name of a file outside",
       [](const fs::path& temporary, const fs::path& outside) {
         // Both names now stand for one file, so truncating, writing or changing the mode through
         // the temporary path would change the outside file.
         fs::create_hard_link(outside, temporary);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pattern = (fs::temp_directory_path() / "brennic-outside-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path elsewhere = pattern;
    const fs::path outside = elsewhere / "victim";
    write_file(outside, "not yours");
    // Differs from the 0600 that save gives its own file, so a mode set through the link would be
    // noticed.
    fs::permissions(outside, fs::perms(0644));
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    const FileIdentityStore store(folder / "identity.json");
    c.plant(store.temporary_path(), outside);

    // The state outside is recorded before the outside folder is deleted; the checks come last and
    // work on the recorded values.
    const bool saved = store.save(sample()).has_value();
    const bool outside_exists = fs::exists(outside);
    const std::string outside_text = read_file(outside);
    const fs::perms outside_mode = outside_exists ? mode_of(outside) : fs::perms::none;
    std::error_code ignored;
    fs::remove_all(elsewhere, ignored);

    EXPECT_TRUE(saved);
    if (std::string_view(c.name) == "a link to a file not yet there") {
      EXPECT_FALSE(outside_exists);
    } else {
      EXPECT_EQ(outside_text, "not yours");
      EXPECT_EQ(outside_mode, fs::perms(0644));
    }
    // symlink_status does not follow links, so a link moved into the identity's place would fail
    // here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store.path())));
    EXPECT_EQ(read_file(store.path()), identity_to_json(sample()));
    EXPECT_EQ(mode_of(store.path()), fs::perms::owner_read | fs::perms::owner_write);
    // fs::exists on the path itself would follow a link without a target and report that nothing
    // is there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.temporary_path())));
    EXPECT_EQ(store.load(), sample());
  }
}

// A FIFO in the file's place (also behind a link) must not block the reader until someone
// writes to it, and a file far larger than any identity is not read whole.
TEST_F(FileIdentityStoreTest, LoadRefusesWhatIsNoRegularFileOfIdentitySize) {
  const std::string text = identity_to_json(sample());
  // 65536 bytes. As a constant expression it can be used in the lambdas below without a capture,
  // and without captures they convert to function pointers.
  constexpr std::size_t kBound = 64 * 1024;
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& path, const std::string& text);
    bool loads;
  };
  const Case cases[] = {
      {"a FIFO",
       [](const fs::path& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       false},
      {"a link to a FIFO",
       [](const fs::path& path, const std::string&) {
         const fs::path fifo = path.parent_path() / "fifo";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::create_symlink(fifo, path);
       },
       false},
      {"an identity padded to the bound",
       [](const fs::path& path, const std::string& text) {
         // JSON allows trailing blanks, so the padded text stays valid and the size alone decides:
         // 65536 bytes load, 65537 do not.
         write_file(path, text + std::string(kBound - text.size(), ' '));
       },
       true},
      {"an identity padded one byte beyond it",
       [](const fs::path& path, const std::string& text) {
         write_file(path, text + std::string(kBound + 1 - text.size(), ' '));
       },
       false},
      {"512 MiB",
       [](const fs::path& path, const std::string& text) {
         write_file(path, text);
         // The file grows to 536,870,912 bytes, with zero bytes after the text, without the test
         // having to write them.
         fs::resize_file(path, std::uintmax_t{512} << 20);
       },
       false},
      {"a link to an identity file",
       [](const fs::path& path, const std::string& text) {
         write_file(path.parent_path() / "kept-elsewhere.json", text);
         fs::create_symlink(path.parent_path() / "kept-elsewhere.json", path);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    const FileIdentityStore store(folder / "identity.json");
    c.prepare(store.path(), text);

    // load runs on a thread of its own, so that a blocked one becomes a failure after 30 seconds
    // rather than a test that does not end.
    std::promise<std::optional<Identity>> result;
    auto loaded = result.get_future();
    std::thread reader([&] { result.set_value(store.load()); });
    if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "load blocked";
      // Opening the FIFO for writing, and closing it, sends the blocked reader an end of file.
      const int fd = ::open(store.path().c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK, opening a FIFO that has no reader fails at once, and then there is
      // nothing to close.
      if (fd >= 0) ::close(fd);
    }
    // The thread uses `result` and `store`, so it must end before they go; destroying a
    // std::thread that is still joinable would end the program.
    reader.join();
    if (c.loads) {
      EXPECT_EQ(loaded.get(), sample());
    } else {
      EXPECT_EQ(loaded.get(), std::nullopt);
    }
  }
}

TEST_F(FileIdentityStoreTest, SaveWithoutParentFolderUsesWorkingFolder) {
  // The working folder belongs to the whole process, so it is put back before the checks, and the
  // results wait in variables until then.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const FileIdentityStore store("identity");
  EXPECT_EQ(store.temporary_path(), fs::path("identity.tmp"));
  const bool saved = store.save(sample()).has_value();
  const auto loaded = store.load();
  fs::current_path(before);
  EXPECT_TRUE(saved);
  EXPECT_EQ(loaded, sample());
  EXPECT_TRUE(fs::exists(dir_ / "identity"));
}

// Whatever save accepts, load reads back: an identity whose text would be beyond what load
// reads is refused by save, and the identity stored before stays.
TEST_F(FileIdentityStoreTest, SaveRefusesWhatLoadWouldNotReadBack) {
  constexpr std::size_t kBound = 64 * 1024;
  // Size of the text with an empty name. The letter n needs no escape and adds one byte, so a name
  // of `size - frame` letters gives a text of exactly `size` bytes.
  const std::size_t frame = identity_to_json(sample("")).size();
  const FileIdentityStore store(dir_ / "identity.json");
  for (const std::size_t size : {kBound - 1, kBound}) {
    SCOPED_TRACE(size);
    const Identity large = sample(std::string(size - frame, 'n'));
    ASSERT_EQ(identity_to_json(large).size(), size);
    ASSERT_TRUE(store.save(large).has_value());
    EXPECT_EQ(store.load(), large);
  }

  // A small identity is stored first, so that the refused saves below have something to leave
  // untouched.
  ASSERT_TRUE(store.save(sample()).has_value());
  // 70,000 characters of a user name, and one byte beyond the bound.
  for (const std::size_t name : {std::size_t{70'000}, kBound + 1 - frame}) {
    SCOPED_TRACE(name);
    const auto saved = store.save(sample(std::string(name, 'n')));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, std::make_error_code(std::errc::file_too_large));
    // The message counts the whole JSON text, not just the name: for the second name that is 65537
    // bytes.
    EXPECT_EQ(saved.error().text, fmt::format("zu groß ({} Bytes, höchstens 65536)", frame + name));
    EXPECT_EQ(store.load(), sample());
    EXPECT_FALSE(fs::exists(store.temporary_path()));
  }
}

TEST(FileIdentityStorePaths, TemporaryPathReplacesTheExtension) {
  // Just the last extension is replaced, so x.tar.gz becomes x.tar.tmp. In .identity the leading
  // dot starts no extension, so .tmp is appended.
  const std::pair<fs::path, fs::path> cases[] = {
      {"/d/identity.json", "/d/identity.tmp"},
      {"/d/identity", "/d/identity.tmp"},
      {"/d/x.tar.gz", "/d/x.tar.tmp"},
      {"/d/.identity", "/d/.identity.tmp"},
      // Never the file itself, which a save would otherwise truncate in place.
      {"/d/identity.tmp", "/d/identity.tmp.tmp"},
  };
  for (const auto& [path, temporary] : cases) {
    EXPECT_EQ(FileIdentityStore(path).temporary_path(), temporary) << path;
  }
}

// One way for a save to fail, with the error code it must give. Where store_path is not
// identity.json, the earlier identity lies at another path and old_file_kept is false.
struct SaveFailureCase {
  const char* name;
  // Prepares the folder so that saving to `dir/identity.json` fails; returns false to skip.
  bool (*prepare)(const fs::path& dir, std::string& why_skipped);
  fs::path store_path;  // relative to the folder
  std::errc expected;
  bool old_file_kept;  // an identity saved before stays as it was
};

void PrintTo(const SaveFailureCase& c, std::ostream* os) {
  *os << c.name;
}

const SaveFailureCase kSaveFailures[] = {
    {"ReadOnlyFolder",
     [](const fs::path& dir, std::string& why) {
       if (::geteuid() == 0) {
         why = "permission bits do not bind root; TemporaryIsFolder covers the failed create";
         return false;
       }
       // Without the write bit no entry can be created or renamed in the folder, while the file
       // already in it can still be read.
       fs::permissions(dir, fs::perms(0555));
       return true;
     },
     "identity.json", std::errc::permission_denied, true},
    {"TemporaryIsFolder",
     [](const fs::path& dir, std::string&) {
       // The entry inside keeps the folder from being removed as an empty one, so the temporary
       // path stays blocked.
       fs::create_directories(dir / "identity.tmp" / "inside");
       return true;
     },
     "identity.json", std::errc::is_a_directory, true},
    {"TargetIsFolder",
     [](const fs::path& dir, std::string&) {
       // A file cannot be renamed onto a folder, so here the target stops the save, while
       // target.tmp is free.
       fs::create_directories(dir / "target.json" / "inside");
       return true;
     },
     "target.json", std::errc::is_a_directory, false},
    {"ParentIsFile",
     [](const fs::path& dir, std::string&) {
       // A plain file stands where a folder is needed, so the folders of the store's path cannot
       // be created.
       write_file(dir / "plain", "x");
       return true;
     },
     "plain/sub/identity.json", std::errc::not_a_directory, false},
};

class FileIdentitySaveFailureTest : public FileIdentityStoreTest,
                                    public ::testing::WithParamInterface<SaveFailureCase> {};

TEST_P(FileIdentitySaveFailureTest, FailsWithTheSystemErrorAndKeepsTheOldFile) {
  const SaveFailureCase& c = GetParam();
  const FileIdentityStore old_store(dir_ / "identity.json");
  // Stored before `prepare` runs, because that may make the folder read-only.
  ASSERT_TRUE(old_store.save(sample()).has_value());
  const std::string old_text = read_file(old_store.path());

  std::string why;
  if (!c.prepare(dir_, why)) GTEST_SKIP() << why;
  const FileIdentityStore store(dir_ / c.store_path);
  // This identity has no user name, so the old text can be told from the new one.
  auto saved = store.save(sample(std::nullopt));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, c.expected) << saved.error().text;
  // For these failures the text is the system's message for the code and nothing else, unlike the
  // refusal of an oversized identity.
  EXPECT_EQ(saved.error().text, saved.error().code.message());
  EXPECT_FALSE(saved.error().text.empty());

  if (c.old_file_kept) {
    EXPECT_EQ(read_file(store.path()), old_text);
    EXPECT_EQ(store.load(), sample());
  }
  // A temporary file that was created is not left behind with the secret in it.
  if (fs::is_regular_file(store.temporary_path())) ADD_FAILURE() << "temporary file left";
}

INSTANTIATE_TEST_SUITE_P(Cases, FileIdentitySaveFailureTest, ::testing::ValuesIn(kSaveFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileIdentityStoreTest, RemoveTwiceSucceeds) {
  const FileIdentityStore store(dir_ / "identity.json");
  ASSERT_TRUE(store.save(sample()).has_value());
  EXPECT_TRUE(store.remove().has_value());
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_EQ(store.load(), std::nullopt);
  // A file that is already gone counts as removed, so the second call is no error.
  EXPECT_TRUE(store.remove().has_value());
  // Nothing there at all, not even the folder.
  EXPECT_TRUE(FileIdentityStore(dir_ / "none" / "identity.json").remove().has_value());
}

TEST_F(FileIdentityStoreTest, RemoveFailureIsReturned) {
  fs::create_directories(dir_ / "identity.json" / "inside");
  auto removed = FileIdentityStore(dir_ / "identity.json").remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, std::errc::is_a_directory);
  EXPECT_EQ(removed.error().text, removed.error().code.message());
}

TEST_F(FileIdentityStoreTest, LoadOfWhatIsNoIdentityFileGivesNone) {
  const FileIdentityStore store(dir_ / "identity.json");
  EXPECT_EQ(store.load(), std::nullopt) << "missing file";

  write_file(store.path(), "");
  EXPECT_EQ(store.load(), std::nullopt) << "empty file";

  // Latin-1 rather than UTF-8 in the user name.
  write_file(store.path(), "{" + kBody + ",\"username\":\"J\xFCrgen\"}");
  EXPECT_EQ(store.load(), std::nullopt) << "invalid UTF-8";

  fs::remove(store.path());
  fs::create_directory(store.path());
  EXPECT_EQ(store.load(), std::nullopt) << "a folder";
  // The folder has to go first, or the save below would fail on it.
  fs::remove(store.path());

  // Root can read the file whatever its mode, so this part is run for other users alone.
  if (::geteuid() != 0) {
    ASSERT_TRUE(store.save(sample()).has_value());
    fs::permissions(store.path(), fs::perms::none);
    EXPECT_EQ(store.load(), std::nullopt) << "unreadable";
  }
}

TEST_F(FileIdentityStoreTest, LoadDuringSavesSeesOldOrNewNeverNone) {
  const FileIdentityStore store(dir_ / "identity.json");
  const Identity first = sample("first");
  // Differs from `first` in each field, so a mixture of the two would equal neither.
  const Identity second("dev-2", "tok-2", std::string(64, 'a'), std::nullopt);
  ASSERT_TRUE(store.save(first).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> failed_saves{0};
  std::thread writer([&] {
    // The first pass writes `second` and then the two alternate, so each save changes the content.
    for (int i = 0; i < 300; ++i) {
      // Counted rather than checked here, so that the outcome is judged on the test's own thread
      // after the join.
      if (!store.save(i % 2 == 0 ? second : first).has_value()) ++failed_saves;
    }
    done = true;
  });
  int odd_loads = 0;
  while (!done) {
    const auto loaded = store.load();
    // None counts as odd as well: the path must hold a complete file at each moment, which a save
    // that first deleted or truncated the old one would break.
    if (loaded != first && loaded != second) ++odd_loads;
  }
  writer.join();
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(odd_loads, 0);
}

// ---- signing keys ------------------------------------------------------------------------

TEST(SigningKeyFromHex, AcceptsExactly32BytesOfHexInEitherCase) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string k(kKey);
  // The refused texts have 0, 63, 62, 66 and 65 characters, or 64 with one that is no hex digit.
  // The blank and the NUL take the place of a digit, so the length stays right and the character
  // itself must be refused.
  const Case cases[] = {
      {k, true},
      {std::string(kKeyUpper), true},
      {k.substr(0, 32) + std::string(kKeyUpper.substr(32)), true},
      {"", false},
      {k.substr(0, 63), false},
      {k.substr(0, 62), false},
      {k + "00", false},
      {k + "0", false},
      {k.substr(0, 10) + "g" + k.substr(11), false},
      {k.substr(0, 63) + "G", false},
      {" " + k.substr(1), false},
      {k.substr(0, 20) + std::string("\0", 1) + k.substr(21), false},
  };
  for (const Case& c : cases) {
    const auto key = signing_key_from_hex(c.text);
    ASSERT_EQ(key.has_value(), c.accepted) << c.text;
    if (key) {
      EXPECT_EQ(hex(key->public_key()), kPublic) << c.text;
      // The text comes back in lower case, whatever case was read.
      EXPECT_EQ(key->secret_hex(), kKey) << c.text;
    }
  }
}

TEST(SigningKey, MatchesTheRfc8032Vectors) {
  std::ifstream in(std::string(BRENNIC_TEST_DATA) + "/rfc8032-ed25519.json");
  const Json data = Json::parse(in);
  // An empty list would let the loop pass without having checked a key.
  ASSERT_FALSE(data["vectors"].empty());
  for (const Json& v : data["vectors"]) {
    const auto key = signing_key_from_hex(v["secret_key_hex"].get<std::string>());
    ASSERT_TRUE(key.has_value()) << v["name"];
    EXPECT_EQ(hex(key->public_key()), v["public_key_hex"].get<std::string>()) << v["name"];
    const std::string message_hex = v["message_hex"];
    // Two hex digits make one byte, so the buffer has half the length, and decode_hex fills it in
    // place.
    std::string message(message_hex.size() / 2, '\0');
    ASSERT_TRUE(
        decode_hex(message_hex, {reinterpret_cast<std::uint8_t*>(message.data()), message.size()}));
    EXPECT_EQ(hex(key->sign(message)), v["signature_hex"].get<std::string>()) << v["name"];
  }
}

TEST(SigningKey, SignatureVerifiesAgainstItsPublicKey) {
  const SigningKey key = SigningKey::generate();
  const std::string message = "brennic1|dev-1|42";
  const auto signature = key.sign(message);
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  // libsodium returns 0 when the signature fits both the message and the key.
  EXPECT_EQ(
      crypto_sign_verify_detached(signature.data(), bytes, message.size(), key.public_key().data()),
      0);
  // Just the last digit differs, and that must be enough for the signature to fail.
  const std::string other = "brennic1|dev-1|43";
  EXPECT_NE(crypto_sign_verify_detached(signature.data(),
                                        reinterpret_cast<const unsigned char*>(other.data()),
                                        other.size(), key.public_key().data()),
            0);
}

TEST(SigningKey, GeneratedKeysAreFreshAndSurviveTheirHexText) {
  const SigningKey a = SigningKey::generate();
  const SigningKey b = SigningKey::generate();
  EXPECT_NE(a.secret_hex(), b.secret_hex());
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(a.secret_hex().size(), 64u);
  EXPECT_EQ(a.secret_hex().find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto again = signing_key_from_hex(a.secret_hex());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), a.public_key());
}

TEST(SigningKey, MovedFromKeyHoldsZeros) {
  const std::string zeros(64, '0');
  const std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> no_key{};

  auto source = signing_key_from_hex(kKey);
  ASSERT_TRUE(source.has_value());
  // After the move one object holds the secret: the source must not keep a copy, and its public
  // key is cleared with it.
  SigningKey moved(std::move(*source));
  EXPECT_EQ(moved.secret_hex(), kKey);
  EXPECT_EQ(hex(moved.public_key()), kPublic);
  EXPECT_EQ(source->secret_hex(), zeros);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source->public_key(), no_key);

  // The target starts with a key of its own, so the assignment has to replace it.
  SigningKey target = SigningKey::generate();
  target = std::move(moved);
  EXPECT_EQ(target.secret_hex(), kKey);
  EXPECT_EQ(moved.secret_hex(), zeros);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.public_key(), no_key);
}

// ---- identity with key -------------------------------------------------------------------

class LoadIdentityWithKeyTest : public FileIdentityStoreTest {};

TEST_F(LoadIdentityWithKeyTest, GivesBothOnlyForADecodableKey) {
  struct Case {
    const char* name;
    std::optional<Identity> stored;
    bool expected;
  };
  const Case cases[] = {
      {"Stored", sample(), true},
      {"UpperCaseKey", Identity("d", "t", std::string(kKeyUpper), std::nullopt), true},
      {"NothingStored", std::nullopt, false},
      {"ShortKey", Identity("d", "t", std::string(kKey.substr(0, 62)), "anna"), false},
      {"NotHex", Identity("d", "t", std::string(64, 'z'), "anna"), false},
  };
  for (const Case& c : cases) {
    // Each case has its own folder, so nothing stored by an earlier one is found. For
    // NothingStored the folder does not even exist.
    const FileIdentityStore store(dir_ / c.name / "identity.json");
    if (c.stored) {
      ASSERT_TRUE(store.save(*c.stored).has_value()) << c.name;
    }
    // The identity itself loads even when its key is unusable.
    EXPECT_EQ(store.load(), c.stored) << c.name;
    const auto both = load_identity_with_key(store);
    ASSERT_EQ(both.has_value(), c.expected) << c.name;
    if (both) {
      // The identity keeps its key text as stored, upper case included; the key is decoded beside
      // it.
      EXPECT_EQ(both->identity, *c.stored) << c.name;
      // Both accepted cases hold the same 32 bytes in different case, hence the one public key.
      EXPECT_EQ(hex(both->key.public_key()), kPublic) << c.name;
    }
  }
}

}  // namespace
}  // namespace brennic
