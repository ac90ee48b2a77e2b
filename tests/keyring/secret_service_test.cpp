// The DeepSeek key in a real Secret Service: the program in serve mode on a
// private session bus that keyring-session starts, with a gnome-keyring daemon
// whose login keyring is unlocked (WithKeyring, LockedKeyring), or with nothing
// that provides the service (WithoutSecretService).
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/loopback_http.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempFolder;

constexpr const char* kTarget = "VexorAI:kline-desktop:DeepSeek";
constexpr const char* kKeyringLabel = "系统密钥环（Secret Service）";
constexpr const char* kNoStoreLabel = "无可用的安全存储";
// The two keys share only the "sk-" prefix. The tests search replies for the rest, so a hit shows
// which key was sent back.
const std::string kKey = "sk-" + std::string(20, 'k') + "_Z9-";
const std::string kOtherKey = "sk-" + std::string(20, 'o') + "-A1_";

// The session keyring-session started, so that no test touches a real one.
void expect_session(const char* mode) {
  const char* session = std::getenv("CORVANEL_TEST_KEYRING_SESSION");
  ASSERT_TRUE(session && std::strcmp(session, mode) == 0)
      << "run this test through tests/keyring/keyring-session " << mode;
}

// The program in serve mode, with the gate's cookie of its page.
class ServedProgram {
 public:
  // Each program gets a fresh data folder, so a key that a second program finds can only have come
  // from outside that folder. The constructor returns once the page has been fetched, which means
  // that the server is already answering.
  explicit ServedProgram(std::map<std::string, std::string> env = {}) {
    env["LOCALAPPDATA"] = data_.path().string();
    process_ = std::make_unique<Subprocess>(testing::program_path(),
                                            std::vector<std::string>{"--serve"}, env);
    std::optional<std::string> line = process_->read_line(20s);
    std::smatch match;
    if (!line ||
        !std::regex_match(*line, match, std::regex(R"(http://127\.0\.0\.1:(\d+)(/kline\?.+))"))) {
      throw std::runtime_error("no chart URL");
    }
    port_ = std::stoi(match[1]);
    std::string cookie = loopback_get(port_, match[2], {}, 10s).header("Set-Cookie").value_or("");
    // Only the name and value go back to the server: "a=b; Path=/" becomes "a=b". Without a
    // semicolon the whole text is kept.
    cookie_ = cookie.substr(0, cookie.find(';'));
  }
  // Stopped as a user stops it; it ends cleanly, also under the leak checker.
  ~ServedProgram() {
    // The signal must come before the wait, or a running server would only use up the ten seconds.
    // A program that died of SIGTERM itself would give 143, so 0 shows that it handled the signal
    // and exited normally.
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait(10s), 0) << process_->stderr_text();
  }

  LoopbackReply call(const std::string& method, const std::string& body = "") {
    return loopback_request(port_, method, "/api/client/ai-config", {{"Cookie", cookie_}}, body,
                            30s);
  }

 private:
  // Declared before process_ and so destroyed after it: the folder is removed only when the
  // program has ended.
  TempFolder data_;
  std::unique_ptr<Subprocess> process_;
  int port_ = 0;
  std::string cookie_;
};

// The key goes in unescaped, so a caller can place JSON escapes in it, as the first test does with
// a line break.
std::string key_body(const std::string& key) {
  return R"({"deepseek_api_key": ")" + key + "\"}";
}

// The tests compare replies as text, so the order of fields and the spaces count. "storage" is the
// same text for every store; only the label tells them apart.
std::string status(bool has_key, const std::string& label) {
  return R"({"ok": true, "provider": "deepseek", "has_key": )" +
         std::string(has_key ? "true" : "false") +
         R"(, "storage": "Windows Credential Manager", "storage_label": ")" + label + "\"}";
}

std::string failure(const std::string& error) {
  return R"({"ok": false, "error": ")" + error + "\"}";
}

const std::string kSaved = R"({"ok": true, "has_key": true})";
const std::string kDeleted = R"({"ok": true, "has_key": false})";

// libsecret's own view of the service, as any other program sees it.
struct StoredItem {
  std::string label;
  std::map<std::string, std::string> attributes;
  std::optional<std::string> secret;  // nothing while locked
  bool locked = false;
};

// Lets std::unique_ptr give back a GObject reference instead of calling delete.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, Unref>;

Service service() {
  GError* error = nullptr;
  // The call returns a reference that the caller owns, and Service releases it. Secrets travel
  // over a session with the service, so one is opened here.
  Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) throw std::runtime_error(error->message);
  return service;
}

// Copies everything out of the item and frees what libsecret handed over, so the result stays
// valid after the search list is gone.
StoredItem read_item(SecretItem* item) {
  StoredItem stored;
  gchar* label = secret_item_get_label(item);
  stored.label = label;
  g_free(label);
  GHashTable* attributes = secret_item_get_attributes(item);
  GHashTableIter at;
  gpointer name, value;
  g_hash_table_iter_init(&at, attributes);
  while (g_hash_table_iter_next(&at, &name, &value)) {
    stored.attributes[static_cast<const char*>(name)] = static_cast<const char*>(value);
  }
  g_hash_table_unref(attributes);
  stored.locked = secret_item_get_locked(item);
  // Null when no secret was loaded, as for a locked item; `secret` then stays empty, which differs
  // from an empty password.
  if (SecretValue* secret = secret_item_get_secret(item)) {
    stored.secret = secret_value_get_text(secret);
    secret_value_unref(secret);
  }
  return stored;
}

// The attribute "target" of the key store's item, and "xdg:schema" when
// `schema` is given.
GHashTable* target_attributes(const char* schema = nullptr) {
  // Made without free functions, the table only borrows its strings: `schema` must outlive it, and
  // releasing the table leaves them alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(kTarget));
  if (schema) {
    g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(schema));
  }
  return attributes;
}

// Every item whose attribute "target" is the key store's target name,
// whatever else it holds.
std::vector<StoredItem> items_of_target() {
  GHashTable* attributes = target_attributes();
  GError* error = nullptr;
  // SECRET_SEARCH_ALL returns every match instead of the first, so a duplicate item would show up
  // in the count. No unlock flag is given, so a locked item is listed as locked and no prompt
  // appears.
  GList* found = secret_service_search_sync(
      service().get(), nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  if (error) throw std::runtime_error(error->message);
  std::vector<StoredItem> items;
  for (GList* at = found; at; at = at->next) items.push_back(read_item(SECRET_ITEM(at->data)));
  g_list_free_full(found, g_object_unref);
  return items;
}

void lock_default_collection() {
  GError* error = nullptr;
  Service secrets = service();
  SecretCollection* collection = secret_collection_for_alias_sync(
      secrets.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << error->message;
  // The list takes over the reference to the collection, and freeing the list at the end releases
  // it. The service returns how many objects it locked, here the one.
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_EQ(secret_service_lock_sync(secrets.get(), objects, nullptr, nullptr, &error), 1)
      << (error ? error->message : "");
  g_list_free_full(objects, g_object_unref);
}

TEST(WithKeyring, TheKeyIsOnePasswordItemOfTheTargetNameAndNeverSentBack) {
  expect_session("keyring");
  ServedProgram program;
  std::vector<LoopbackReply> replies;
  // Keeps every reply besides returning its body, so that the loop at the end can search all of
  // them for the keys.
  auto call = [&](const std::string& method, const std::string& body = "") {
    replies.push_back(program.call(method, body));
    return replies.back().body;
  };
  EXPECT_EQ(call("GET"), status(false, kKeyringLabel));
  // The C++ "\\n" reaches the server as a JSON escape and decodes to a line break. The item must
  // then hold kKey exactly, so the blanks and the break around it have to be trimmed.
  EXPECT_EQ(call("POST", key_body("  " + kKey + " \\n")), kSaved);
  std::vector<StoredItem> items = items_of_target();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, kTarget);
  const std::map<std::string, std::string> attributes = {{"target", kTarget},
                                                         {"xdg:schema", "VexorAI.Credential"}};
  // Comparing the whole map also fails on an attribute too many, which a lookup of the two names
  // would miss.
  EXPECT_EQ(items[0].attributes, attributes);
  EXPECT_EQ(items[0].secret, kKey);
  EXPECT_EQ(call("GET"), status(true, kKeyringLabel));

  EXPECT_EQ(call("POST", key_body(kOtherKey)), kSaved);
  items = items_of_target();
  ASSERT_EQ(items.size(), 1u) << "a second save replaces the item";
  EXPECT_EQ(items[0].secret, kOtherKey);

  EXPECT_EQ(call("DELETE"), kDeleted);
  EXPECT_TRUE(items_of_target().empty());
  // Deleting with no key stored gives the same answer as deleting one.
  EXPECT_EQ(call("DELETE"), kDeleted);
  EXPECT_EQ(call("GET"), status(false, kKeyringLabel));
  for (const LoopbackReply& reply : replies) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Searching without the first three characters also finds a key that was sent back with its
    // prefix cut off.
    EXPECT_EQ(reply.body.find(kKey.substr(3)), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(kOtherKey.substr(3)), std::string::npos) << reply.body;
  }
}

TEST(WithKeyring, TheKeyOutlivesTheProgramAndABlankPasswordIsNoKey) {
  expect_session("keyring");
  {
    // The inner scope stops this program before the second one starts, so the key cannot come from
    // a process that is still running.
    ServedProgram first;
    ASSERT_EQ(first.call("POST", key_body(kKey)).body, kSaved);
  }
  ServedProgram second;
  EXPECT_EQ(second.call("GET").body, status(true, kKeyringLabel));

  // Written by another program in place of the key.
  GHashTable* attributes = target_attributes("VexorAI.Credential");
  // The same attributes as the key store's own item make this a replacement, which the count of
  // one item below confirms. The length -1 means that the text ends at its NUL.
  SecretValue* blank = secret_value_new(" \t ", -1, "text/plain");
  GError* error = nullptr;
  bool stored =
      secret_service_store_sync(service().get(), nullptr, attributes, SECRET_COLLECTION_DEFAULT,
                                kTarget, blank, nullptr, &error);
  secret_value_unref(blank);
  g_hash_table_unref(attributes);
  ASSERT_TRUE(stored) << error->message;
  ASSERT_EQ(items_of_target().size(), 1u);
  // An item exists, but its blank text does not count as a key. DELETE still has to remove it.
  EXPECT_EQ(second.call("GET").body, status(false, kKeyringLabel));
  EXPECT_EQ(second.call("DELETE").body, kDeleted);
  EXPECT_TRUE(items_of_target().empty());
}

TEST(LockedKeyring, EveryCallAnswers500WithTheReason) {
  expect_session("keyring");
  ServedProgram program;
  // Saved while the keyring is open, so that there is an item for the locked calls to fail on.
  // Nothing in this test unlocks the keyring again.
  ASSERT_EQ(program.call("POST", key_body(kKey)).body, kSaved);
  lock_default_collection();
  // The number comes from libsecret's own constant, so the expected text follows the library's
  // value.
  const std::string locked = "[Errno " + std::to_string(SECRET_ERROR_IS_LOCKED) + "] ";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "读取安全凭据失败：" + locked + "读取系统密钥环失败：密钥环已锁定"},
      {"POST", "安全保存失败：" + locked + "写入系统密钥环失败：密钥环已锁定"},
      {"DELETE", "删除安全凭据失败：" + locked + "删除系统密钥环失败：密钥环已锁定"},
  };
  for (const auto& [method, error] : calls) {
    LoopbackReply reply = program.call(method, method == "POST" ? key_body(kOtherKey) : "");
    EXPECT_EQ(reply.status, 500) << method;
    EXPECT_EQ(reply.body, failure(error)) << method;
  }
  // The search still lists a locked item, which shows that the refused DELETE left it in place.
  std::vector<StoredItem> items = items_of_target();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].locked);
}

TEST(WithoutSecretService, TheProgramAnswersAsTheNullStore) {
  expect_session("bare");
  TempFolder no_bus;
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> environments = {
      {"a session bus without the service", {}},
      {"no session bus",
       {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", no_bus.path().string()}}},
  };
  for (const auto& [name, env] : environments) {
    ServedProgram program(env);
    EXPECT_EQ(program.call("GET").body, status(false, kNoStoreLabel)) << name;
    // Only saving fails without a store; reading and deleting answer as if no key had been saved.
    LoopbackReply post = program.call("POST", key_body(kKey));
    EXPECT_EQ(post.status, 500) << name;
    EXPECT_EQ(post.body, failure("安全保存失败：当前系统不支持安全保存 API Key")) << name;
    EXPECT_EQ(program.call("DELETE").body, kDeleted) << name;
    EXPECT_EQ(program.call("GET").body, status(false, kNoStoreLabel)) << name;
  }
}

// A listening socket where the session bus would be: it counts the
// connections made to it and closes each at once.
class FakeBus {
 public:
  // Non-blocking, so that accept returns with an error instead of hanging when a connection is
  // gone between poll and accept.
  explicit FakeBus(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the ending
    // NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
  }
  ~FakeBus() {
    // The thread must have ended before the descriptor is closed, since it still polls it. It
    // notices the flag within about 50 milliseconds.
    stop_ = true;
    if (closer_.joinable()) closer_.join();
    ::close(fd_);
  }
  // Connections made so far; only a waiting one, before start_closing().
  bool connection_waiting() const { return poll_listener(0); }
  void start_closing() {
    closer_ = std::thread([this] {
      while (!stop_) {
        if (!poll_listener(50)) continue;
        int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) continue;
        ::close(connection);
        ++connections_;
      }
    });
  }
  int connections() const { return connections_; }

 private:
  // A listening socket polls as readable while a connection waits in its queue, so this detects
  // one without accepting it.
  bool poll_listener(int timeout_ms) const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
  }
  int fd_;
  // The test's thread and the closing thread both use this flag and the counter, hence the
  // atomics.
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::thread closer_;
};

TEST(WithoutSecretService, TheProgramTouchesTheBusOnlyAtTheFirstKeyRequest) {
  expect_session("bare");
  TempFolder folder;
  FakeBus bus(folder.path() / "bus");
  // Declared after the bus, the program is destroyed first and never outlives the socket it was
  // pointed at.
  ServedProgram program(
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path() / "bus").string()}});
  // The page has been served by now, and nobody has accepted anything, so a connection made during
  // startup would still be in the queue.
  EXPECT_FALSE(bus.connection_waiting()) << "connected to the bus before any key request";
  // From here on a client sees its connection closed at once. Left in the queue, the key request
  // could wait for a greeting that never comes.
  bus.start_closing();
  EXPECT_EQ(program.call("GET").body, status(false, kNoStoreLabel));
  EXPECT_GE(bus.connections(), 1);
}

}  // namespace
}  // namespace corvanel
