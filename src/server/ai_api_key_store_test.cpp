/*
 * Tests the key stores directly and then through the server's GET, POST and DELETE replies. An
 * in-memory substitute stands in for the Credential Manager: the stores reach it through the table
 * from api(), while the tests look into its entries, set a failure code and count reads not yet
 * released. Off Windows, further tests set the environment and check which store is chosen. The
 * route tests compare whole reply bodies, so a change to a message or to the JSON layout shows up
 * here.
 */
#include "server/ai_api_key_store.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "server/kline_server.h"
#include "testing/running_server.h"
#ifndef _WIN32
#include "testing/scoped_environment.h"
#endif

namespace corvanel {
namespace {

using testing::ServedKeyStore;

constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::size_t kMaxBlobBytes = 2560;  // CRED_MAX_CREDENTIAL_BLOB_SIZE

// Behaves like the Credential Manager for generic credentials: not found is
// 1168, a blob over 2560 bytes is refused, a failure leaves its code for
// last_error, and every read must be released with cred_free.
class CredentialManagerSubstitute {
 public:
  // Holds copies, because the pointers in a CredentialW given to write() need only last for that
  // call. The initialisers below are positional, so the order type, persist, flags matters.
  struct Entry {
    std::uint32_t type, persist, flags;
    std::u16string user_name;
    std::string blob;
  };

  // The lambdas capture this, so the substitute must stay where it is and outlive every store that
  // uses the table. The tests therefore declare it before the store.
  CredentialApi api() {
    return {
        .cred_read = [this](const char16_t* target, std::uint32_t type, std::uint32_t,
                            CredentialW** out) { return read(target, type, out); },
        .cred_write = [this](const CredentialW& c, std::uint32_t) { return write(c); },
        .cred_delete = [this](const char16_t* target, std::uint32_t type,
                              std::uint32_t) { return remove(target, type); },
        .cred_free =
            [this](CredentialW* c) {
              // Deleting the whole Held, not just the view, also frees the strings the view points
              // into.
              delete reinterpret_cast<Held*>(c);
              --outstanding;
            },
        .last_error = [this] { return last_error; },
    };
  }

  // Keyed by target alone; the type sits in the entry, and read and remove compare it.
  std::map<std::u16string, Entry> entries;
  std::optional<std::uint32_t> failure;  // every call fails with this code
  int outstanding = 0;                   // reads not yet released
  std::uint32_t last_error = 0;

 private:
  // One read's own copy: the view's pointers lead to the strings beside it, so a later write to
  // the same entry does not disturb a credential still being read.
  struct Held {
    CredentialW view;  // first, so a pointer to it is a pointer to the whole
    std::u16string target, user_name;
    std::string blob;
  };

  // Returns false so that a caller can record the code and report failure in one statement.
  bool fail(std::uint32_t code) {
    last_error = code;
    return false;
  }
  bool read(const char16_t* target, std::uint32_t type, CredentialW** out) {
    if (failure) return fail(*failure);
    auto found = entries.find(target);
    // A credential of another type under the same target counts as not found, just like a missing
    // one.
    if (found == entries.end() || found->second.type != type) return fail(kErrorNotFound);
    auto* held = new Held{{}, target, found->second.user_name, found->second.blob};
    // Filled only after the strings are in their final place on the heap; pointers taken from the
    // strings they were copied from would not belong to this read.
    held->view = {found->second.flags,
                  type,
                  held->target.c_str(),
                  static_cast<std::uint32_t>(held->blob.size()),
                  reinterpret_cast<const std::uint8_t*>(held->blob.data()),
                  found->second.persist,
                  held->user_name.c_str()};
    // Counted only for a read that succeeds, since a failed one hands out nothing to release.
    ++outstanding;
    *out = &held->view;
    return true;
  }
  bool write(const CredentialW& c) {
    if (failure) return fail(*failure);
    // Checked before the map is touched, so a refused write leaves any earlier entry as it was.
    // 2560 bytes pass, 2561 do not.
    if (c.credential_blob_size > kMaxBlobBytes) return fail(kInvalidParameter);
    entries[c.target_name] = {
        c.type, c.persist, c.flags, c.user_name,
        std::string(reinterpret_cast<const char*>(c.credential_blob), c.credential_blob_size)};
    return true;
  }
  bool remove(const char16_t* target, std::uint32_t type) {
    if (failure) return fail(*failure);
    auto found = entries.find(target);
    if (found == entries.end() || found->second.type != type) return fail(kErrorNotFound);
    entries.erase(found);
    return true;
  }
};

// The IoError text of `action`, or "" when it succeeds.
template <typename Action>
std::string io_error_of(Action action) {
  // Catches IoError alone: an exception of another type escapes and fails the test instead of
  // passing for an expected error text.
  try {
    action();
    return "";
  } catch (const IoError& error) {
    return error.what();
  }
}

TEST(WindowsCredentialSessionStore, SavesOneGenericLocalMachineCredentialAndReadsItBack) {
  CredentialManagerSubstitute manager;
  WindowsCredentialSessionStore store("VexorAI:kline-desktop:DeepSeek", manager.api());
  store.save({"用户@example.com", "token-1"});
  ASSERT_EQ(manager.entries.size(), 1u);
  // Both names refer into the map, so the entry must be checked before the second save overwrites
  // it in place.
  const auto& [target, entry] = *manager.entries.begin();
  EXPECT_EQ(target, u"VexorAI:kline-desktop:DeepSeek");
  EXPECT_EQ(entry.type, kCredTypeGeneric);
  EXPECT_EQ(entry.persist, kCredPersistLocalMachine);
  EXPECT_EQ(entry.flags, 0u);
  // Covers the UTF-16 conversion beyond ASCII: each of the two Chinese characters is three bytes
  // in UTF-8 and one unit here.
  EXPECT_EQ(entry.user_name, u"用户@example.com");
  // Compares the exact bytes, including the space after each colon and comma and the characters
  // left unescaped.
  EXPECT_EQ(entry.blob, R"({"email": "用户@example.com", "refresh_token": "token-1"})");

  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->email, "用户@example.com");
  EXPECT_EQ(loaded->refresh_token, "token-1");
  store.save({"a", "token-2"});  // replaces
  EXPECT_EQ(store.load()->refresh_token, "token-2");
  // Two reads have been made by now, so zero means that both were released.
  EXPECT_EQ(manager.outstanding, 0);
}

TEST(WindowsCredentialSessionStore, BlobsWithoutAWholeRecordReadAsNothing) {
  // The flag says whether load() should find a record. In the first row \t is a JSON escape, so
  // the tab exists only after parsing and trimming must come later. The row with \xff is not valid
  // UTF-8 and must read as nothing, not throw.
  const std::vector<std::pair<std::string, bool>> blobs = {
      {R"({"email": " a ", "refresh_token": "\tt "})", true},
      {R"({"email": "a", "refresh_token": "  "})", false},
      {R"({"email": "a", "refresh_token": null})", false},
      {R"({"refresh_token": "t"})", false},
      {R"(["a", "t"])", false},
      {"not json", false},
      {"{\"email\": \"\xff\", \"refresh_token\": \"t\"}", false},
      {"", false},
  };
  CredentialManagerSubstitute manager;
  WindowsCredentialSessionStore store("target", manager.api());
  for (const auto& [blob, present] : blobs) {
    // Put straight into the map, because save() writes only JSON objects with both fields and
    // could not produce most of these blobs.
    manager.entries[u"target"] = {kCredTypeGeneric, kCredPersistLocalMachine, 0, u"a", blob};
    auto loaded = store.load();
    EXPECT_EQ(loaded.has_value(), present) << blob;
    if (loaded) {
      EXPECT_EQ(loaded->email + "|" + loaded->refresh_token, "a|t");
    }
    // Matters most for the rejected blobs: load() leaves early for them and must still release the
    // credential.
    EXPECT_EQ(manager.outstanding, 0) << "not released: " << blob;
  }
}

TEST(WindowsCredentialSessionStore, NotFoundIsNoErrorOtherCodesAreIoErrors) {
  CredentialManagerSubstitute manager;
  WindowsCredentialSessionStore store("target", manager.api());
  EXPECT_FALSE(store.load());
  EXPECT_EQ(io_error_of([&] { store.remove(); }), "");
  // The token alone just fits the limit, but the JSON around it adds 35 bytes, so the blob of 2595
  // is refused.
  EXPECT_EQ(io_error_of([&] {
              store.save({"a", std::string(kMaxBlobBytes, 't')});
            }),
            "[Errno 87] 写入Windows凭据失败");
  EXPECT_TRUE(manager.entries.empty());
  // From here even remove() must throw: only the not-found code is forgiven.
  manager.failure = kAccessDenied;
  EXPECT_EQ(io_error_of([&] { store.load(); }), "[Errno 5] 读取Windows凭据失败");
  EXPECT_EQ(io_error_of([&] { store.save({"a", "t"}); }), "[Errno 5] 写入Windows凭据失败");
  EXPECT_EQ(io_error_of([&] { store.remove(); }), "[Errno 5] 删除Windows凭据失败");
}

#ifndef _WIN32
// A listening Unix socket at `path`, as a bus daemon leaves one.
void bind_unix_socket(const std::filesystem::path& path) {
  // bind() creates the socket file and closing the descriptor leaves it there. That is enough for
  // the test, since the store is chosen without talking to the bus.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the array into a zeroed address keeps the path
  // zero-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A fatal assertion needs a function that returns void, and it leaves only this helper, not the
  // test that called it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

TEST(DefaultStore, OffWindowsTheSecretServiceWhereTheEnvironmentNamesASessionBus) {
  // Two runtime folders each hold an entry named bus, one a socket and one a plain file, so the
  // cases can show that the name alone does not count.
  testing::TempFolder runtime;
  std::filesystem::create_directory(runtime.path() / "socket");
  bind_unix_socket(runtime.path() / "socket" / "bus");
  std::filesystem::create_directory(runtime.path() / "file");
  testing::write_text_file(runtime.path() / "file" / "bus", "");
  const std::string with_socket = (runtime.path() / "socket").string();
  const std::string with_file = (runtime.path() / "file").string();
  struct Case {
    const char* name;
    // An unset variable (nullopt) is kept apart from one set to an empty text.
    std::optional<std::string> bus_address, runtime_dir;
    bool secret_service;
  };
  // The first address leads nowhere and still selects the Secret Service, because nothing connects
  // at this point. An empty address counts as none, so the choice then rests on the socket in the
  // runtime folder.
  const std::vector<Case> cases = {
      {"bus address", "unix:path=/nonexistent/bus", std::nullopt, true},
      {"the user's bus socket", std::nullopt, with_socket, true},
      {"empty bus address, the user's bus socket", "", with_socket, true},
      {"a plain file named bus", std::nullopt, with_file, false},
      {"empty bus address", "", std::nullopt, false},
      {"neither", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Set before the store is made, because the environment decides the choice inside that call.
    testing::ScopedEnvironment environment{{"DBUS_SESSION_BUS_ADDRESS", c.bus_address},
                                           {"XDG_RUNTIME_DIR", c.runtime_dir}};
    auto store = default_deepseek_api_key_store("kline-desktop");
    // Looks at the type, not at storage_label(): a Secret Service store gives the null store's
    // label while no service answers, so the label could not tell them apart.
    EXPECT_EQ(dynamic_cast<SecretServiceApiKeyStore*>(store.get()) != nullptr, c.secret_service)
        << c.name;
    EXPECT_EQ(dynamic_cast<NullApiKeyStore*>(store.get()) != nullptr, !c.secret_service) << c.name;
  }
}

TEST(DefaultStore, OffWindowsTheCredentialManagerCannotBeBound) {
  try {
    WindowsCredentialSessionStore adapter("target");
    // The next line runs only if the constructor failed to throw.
    ADD_FAILURE() << "the Credential Manager was bound off Windows";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Windows凭据管理器仅能在Windows使用");
  }
  EXPECT_EQ(deepseek_credential_target("kline-desktop"), "VexorAI:kline-desktop:DeepSeek");
}
#endif

// The GET reply: whether a key is stored, and the storage that serves.
std::string status(bool has_key, std::string_view label) {
  // The storage field has the same text whichever store serves; only has_key and storage_label
  // vary.
  return R"({"ok": true, "provider": "deepseek", "has_key": )" +
         std::string(has_key ? "true" : "false") +
         R"(, "storage": "Windows Credential Manager", "storage_label": ")" + std::string(label) +
         "\"}";
}
const std::string kStatusNoKey = status(false, "无可用的安全存储");
const std::string kStatusNoCredential = status(false, "Windows 凭据管理器");
const std::string kStatusCredential = status(true, "Windows 凭据管理器");
constexpr std::string_view kKeyForm =
    R"({"ok": false, "error": "请输入有效的 DeepSeek API Key（以 sk- 开头）"})";
constexpr std::string_view kBadRequest = R"({"ok": false, "error": "请求内容无效"})";
// Twenty characters follow the prefix, among them a capital, a digit, an underscore and a hyphen,
// so a key form that refused one of these would fail the tests.
const std::string kKey = "sk-" + std::string(16, 'a') + "B9_-";

// The key goes in without escaping, so a caller can pass JSON escapes, but a quote in it would
// break the body.
std::string key_body(std::string_view key) {
  return R"({"deepseek_api_key": ")" + std::string(key) + "\"}";
}

TEST(AiConfigRoutes, WithoutSecureStoreNothingIsStoredAndSavingFails) {
  ServedKeyStore served;
  testing::Reply get = served.call("GET");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, kStatusNoKey);
  EXPECT_EQ(get.header("Cache-Control"), "no-store");
  testing::Reply post = served.call("POST", key_body(kKey));
  EXPECT_EQ(post.status, 500);
  EXPECT_EQ(post.body, R"({"ok": false, "error": "安全保存失败：当前系统不支持安全保存 API Key"})");
  // The second DELETE shows that removing an absent key answers just like the first.
  for (int i = 0; i < 2; ++i) {
    testing::Reply removed = served.call("DELETE");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, R"({"ok": true, "has_key": false})");
  }
  EXPECT_EQ(served.call("GET").body, kStatusNoKey);
}

TEST(AiConfigRoutes, SavesTheTrimmedKeyAndNeverSendsItBack) {
  CredentialManagerSubstitute manager;
  ServedKeyStore served(std::make_shared<WindowsCredentialApiKeyStore>(
      deepseek_credential_target("kline-desktop"), manager.api()));
  // Every reply is kept so that the loop at the end can search them all for the key.
  std::vector<testing::Reply> replies;
  replies.push_back(served.call("GET"));
  EXPECT_EQ(replies.back().body, kStatusNoCredential);
  // The body carries the JSON escape \n, which becomes a line break when parsed. The blob compared
  // below shows that the blanks and the break were trimmed before saving.
  replies.push_back(served.call("POST", key_body("  " + kKey + " \\n")));
  EXPECT_EQ(replies.back().status, 200);
  EXPECT_EQ(replies.back().body, R"({"ok": true, "has_key": true})");
  ASSERT_EQ(manager.entries.count(u"VexorAI:kline-desktop:DeepSeek"), 1u);
  EXPECT_EQ(manager.entries.begin()->second.blob,
            R"({"email": "deepseek-api-key", "refresh_token": ")" + kKey + "\"}");
  replies.push_back(served.call("GET"));
  EXPECT_EQ(replies.back().body, kStatusCredential);
  // The first round deletes the credential; the second meets the not-found code, which must not
  // surface as an error.
  for (int i = 0; i < 2; ++i) {
    replies.push_back(served.call("DELETE"));
    EXPECT_EQ(replies.back().body, R"({"ok": true, "has_key": false})");
  }
  EXPECT_TRUE(manager.entries.empty());
  replies.push_back(served.call("GET"));
  EXPECT_EQ(replies.back().body, kStatusNoCredential);
  for (const auto& reply : replies) {
    // Searches the raw reply, not just its body, and leaves out the first three characters so that
    // a key sent without its prefix is found too.
    EXPECT_EQ(reply.raw.find(kKey.substr(3)), std::string::npos) << reply.raw;
  }
}

TEST(AiConfigRoutes, PostAcceptsOnlyAKeyOfTheKeyFormInAJsonBody) {
  const std::string filler(4096, ' ');
  // The valid body takes 47 bytes and spaces fill it up to 4096, so the garbage starts just
  // beyond. The expected 200 holds only if the server parses no more than those first 4096 bytes.
  const std::string whole_then_cut = (key_body(kKey) + filler).substr(0, 4096) + "garbage";
  // Here the spaces stand inside the string, so its closing quote lies beyond byte 4096 and the
  // part that is read is broken JSON. Read whole, the trimmed key would be accepted.
  const std::string cut_inside = R"({"deepseek_api_key": ")" + kKey + filler + "\"}";
  struct Case {
    std::string body;
    int status;
    std::string_view reply;
  };
  // Fifteen characters after the prefix are refused and sixteen accepted; the next four keys have
  // enough letters and fail only for the dot, the space, the capitals or the leading x. Bodies
  // that parse but hold no usable key get the key-form message, while an empty, cut or wrongly
  // encoded body gets the general one.
  const std::vector<Case> cases = {
      {key_body("sk-" + std::string(15, 'x')), 400, kKeyForm},
      {key_body("sk-" + std::string(16, 'x')), 200, ""},
      {key_body("sk-abcdefgh.ijklmnop"), 400, kKeyForm},
      {key_body("sk-abcdefgh ijklmnop"), 400, kKeyForm},
      {key_body("SK-abcdefghijklmnop"), 400, kKeyForm},
      {key_body("xsk-abcdefghijklmnop"), 400, kKeyForm},
      {R"({"deepseek_api_key": null})", 400, kKeyForm},
      {R"({"other": 1})", 400, kKeyForm},
      {"[]", 400, kKeyForm},
      {"", 400, kBadRequest},
      {"{\"deepseek_api_key\": ", 400, kBadRequest},
      {"{\"deepseek_api_key\": \"sk-\xff\xfe\"}", 400, kBadRequest},
      {whole_then_cut, 200, ""},
      {cut_inside, 400, kBadRequest},
  };
  CredentialManagerSubstitute manager;
  ServedKeyStore served(std::make_shared<WindowsCredentialApiKeyStore>("t", manager.api()));
  for (const Case& c : cases) {
    testing::Reply reply = served.call("POST", c.body);
    // Shows only the start of the body, as two of the cases are longer than 4096 bytes.
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 60);
    // Accepted cases leave their reply text empty in the table, so only refusals are compared.
    if (c.status != 200) {
      EXPECT_EQ(reply.body, c.reply) << c.body.substr(0, 60);
    }
  }
}

TEST(AiConfigRoutes, CredentialFailuresAnswer500WithTheErrorText) {
  CredentialManagerSubstitute manager;
  ServedKeyStore served(std::make_shared<WindowsCredentialApiKeyStore>("t", manager.api()));
  // The blob of this key is over the Credential Manager's size limit.
  std::string long_key = "sk-" + std::string(2600, 'k');
  // The request, at 2627 bytes, stays below the 4096 the server reads, so the key reaches the
  // store; there the blob comes to 2653 bytes and is refused.
  testing::Reply post = served.call("POST", key_body(long_key));
  EXPECT_EQ(post.status, 500);
  EXPECT_EQ(post.body, R"({"ok": false, "error": "安全保存失败：[Errno 87] 写入Windows凭据失败"})");
  manager.failure = kAccessDenied;
  // Each method puts its own lead before the store's error text, so the pairs also show that the
  // code and message pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"GET", "读取安全凭据失败：[Errno 5] 读取Windows凭据失败"},
      {"POST", "安全保存失败：[Errno 5] 写入Windows凭据失败"},
      {"DELETE", "删除安全凭据失败：[Errno 5] 删除Windows凭据失败"},
  };
  for (const auto& [method, error] : failures) {
    // POST needs a key of the right form, or it would be answered 400 before the store is called.
    testing::Reply reply = served.call(method, method == "POST" ? key_body(kKey) : "");
    EXPECT_EQ(reply.status, 500) << method;
    EXPECT_EQ(reply.body, R"({"ok": false, "error": ")" + error + "\"}") << method;
  }
}

}  // namespace
}  // namespace corvanel
