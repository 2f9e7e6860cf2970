#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "platform/launcher.h"
#include "test_support.h"

using namespace nalvo;
using namespace nalvo::platform;
using nalvo::test::in_child_process;
using nalvo::test::with_private_bus;

TEST(FileUri, EscapesWhatAUriMayNotHold) {
    EXPECT_EQ(file_uri("/home/ann/My Documents/a#1%.txt").value(), "file:///home/ann/My%20Documents/a%231%25.txt");
    // Non-ASCII text is escaped byte by byte: the two UTF-8 bytes C3 A9 of one letter become
    // %C3%A9.
    EXPECT_EQ(file_uri("/home/ann/r\xC3\xA9sum\xC3\xA9 \"x\"?.pdf").value(),
              "file:///home/ann/r%C3%A9sum%C3%A9%20%22x%22%3F.pdf");
    EXPECT_FALSE(file_uri("Documents/a.txt"));
    EXPECT_FALSE(file_uri(""));
    // The length 13 is given because a plain literal would end at the NUL and give the valid path
    // /home/ann/a: 11 characters, then the NUL and the b.
    EXPECT_FALSE(file_uri(std::string("/home/ann/a\0b", 13)));  // would name another file when cut at the NUL
}

namespace {

// Records the URIs handed to the default application instead of starting
// one, and answers each with outcome.
struct UriLog {
    std::mutex mutex;
    std::vector<std::string> uris;
    VoidResult outcome = ok_result();
    // The function keeps a pointer to this log, so the log must outlive the launcher; the tests
    // declare it first for that. outcome is read at each call, so it may be set after opener() was
    // called.
    DesktopLauncher::OpenUri opener() {
        return [this](const std::string& uri) {
            std::lock_guard lock(mutex);
            uris.push_back(uri);
            return outcome;
        };
    }
};

// The argument types here must agree with the "(as&s)" that on_call unpacks: an array of strings,
// then one string.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

// A file manager on a private bus that answers ShowItems and records its URIs.
class FakeFileManager {
public:
    // Returns once run() has connected and asked for the name, or has failed to. started_ is set
    // in both cases, so a failure shows as owns_name() being false and not as a wait without end.
    explicit FakeFileManager(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return started_; });
    }
    ~FakeFileManager() {
        // The quit is queued on the loop's context and not called directly. started_ is set
        // shortly before g_main_loop_run, so a direct quit could come before the loop runs and be
        // lost, and join() would then hang. A queued one waits until the loop dispatches it.
        g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                              loop_);
        thread_.join();
    }
    // Needs no lock: the value is written before started_ is set under the mutex, the constructor
    // has waited for that, and nothing changes it later.
    bool owns_name() const { return owns_name_; }
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeFileManager*>(self_ptr);
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            // The iterator is newly allocated and has to be freed here, while the & formats lend
            // pointers into params; emplace_back copies each string, so the record outlives the
            // message.
            g_variant_get(params, "(as&s)", &iter, &startup);
            std::vector<std::string> uris;
            const gchar* uri = nullptr;
            while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
            g_variant_iter_free(iter);
            // The call is recorded before the reply below is sent, so a caller that has its answer
            // finds the URIs in calls() at once.
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(std::move(uris));
        }
        // Null stands for an empty reply, which fits ShowItems as it has no output arguments. A
        // method of another name would be answered too, but not recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void run(const std::string& address) {
        context_ = g_main_context_new();
        // GDBus delivers method calls on the context that is the thread's default when the object
        // is registered, so this must come before the registration for on_call to run in this
        // thread's loop.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // Opens a connection of its own to the given address. The message bus flag makes GIO do
        // the bus's opening handshake, without which no name could be requested.
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        guint object = 0;
        if (conn) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so that whoever sees the name
            // owned also finds the object behind it.
            object = g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                guint32 code = 0;
                g_variant_get(r, "(u)", &code);
                // With flag 4 a name that is already taken is refused instead of queued for; the
                // reply is then 3 and owns_name_ stays false.
                owns_name_ = code == 1;  // primary owner
                g_variant_unref(r);
            }
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        // Reached after the destructor's quit. The cleanup stays in this thread because the
        // context must be popped by the thread that pushed it.
        if (conn) {
            g_dbus_connection_unregister_object(conn, object);
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Started in the constructor's body, when the members declared below it already have their
    // initial values, which run() relies on.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owns_name_ = false;
    // Created and released by run(). The destructor may use both because the constructor did not
    // return before they were set.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<std::vector<std::string>> calls_;
};

}  // namespace

TEST(DesktopLauncher, OpensTheFileUri) {
    UriLog log;
    DesktopLauncher launcher({}, log.opener());
    EXPECT_TRUE(launcher.open("/home/ann/My Documents/a.txt"));
    // A relative path has no file URI, so the opener is not reached and the log below still holds
    // a single entry.
    EXPECT_FALSE(launcher.open("relative.txt"));
    EXPECT_EQ(log.uris, std::vector<std::string>{"file:///home/ann/My%20Documents/a.txt"});
}

TEST(DesktopLauncher, RevealAsksTheFileManagerToShowTheItem) {
    with_private_bus([](const std::string& address) {
        FakeFileManager manager(address);
        ASSERT_TRUE(manager.owns_name());
        UriLog log;
        DesktopLauncher launcher(address, log.opener());
        EXPECT_TRUE(launcher.reveal("/home/ann/My Documents/a.txt"));
        // Checking right after reveal() relies on it returning only once the file manager has
        // answered.
        EXPECT_EQ(manager.calls(),
                  (std::vector<std::vector<std::string>>{{"file:///home/ann/My%20Documents/a.txt"}}));
        EXPECT_TRUE(log.uris.empty());
    });
}

// Here the bus works but nobody owns the file manager's name, so the parent folder goes to the
// opener, without the file's name.
TEST(DesktopLauncher, RevealOpensTheFolderWhenNoFileManagerAnswers) {
    with_private_bus([](const std::string& address) {
        UriLog log;
        DesktopLauncher launcher(address, log.opener());
        EXPECT_TRUE(launcher.reveal("/home/ann/My Documents/a.txt"));
        EXPECT_EQ(log.uris, std::vector<std::string>{"file:///home/ann/My%20Documents"});
    });
}

TEST(DesktopLauncher, RevealOpensTheFolderWhenThereIsNoBus) {
    in_child_process([] {
        UriLog log;
        DesktopLauncher launcher("unix:path=/nonexistent/nalvo-test-bus", log.opener());
        EXPECT_TRUE(launcher.reveal("/srv/data/x.txt"));
        EXPECT_FALSE(launcher.reveal("x.txt"));
        EXPECT_EQ(log.uris, std::vector<std::string>{"file:///srv/data"});
    });
}

// A file that no application opens is shown in its folder; a failure of
// another kind (the application would not start) is only reported.
TEST(DesktopLauncher, OpenRevealsAFileThatNoApplicationOpens) {
    with_private_bus([](const std::string& address) {
        FakeFileManager manager(address);
        ASSERT_TRUE(manager.owns_name());
        // Pairs what the opener answers with whether the file manager should then be asked.
        const std::pair<VoidResult, bool> cases[] = {
            {ok_result(), false},
            {Error{std::string(kNoApplication)}, true},
            {Error{"Failed to execute child process \"soffice\""}, false},
        };
        std::size_t reveals = 0;
        for (const auto& [outcome, revealed] : cases) {
            UriLog log;
            log.outcome = outcome;
            DesktopLauncher launcher(address, log.opener());
            EXPECT_EQ(launcher.open("/home/ann/Documents/letter.docx").ok(), outcome.ok() || revealed);
            EXPECT_EQ(log.uris, std::vector<std::string>{"file:///home/ann/Documents/letter.docx"});
            reveals += revealed;
            // One manager serves all three cases and its calls add up, so the expected counts are
            // 0, 1 and 1; the log is new in each case and holds one URI.
            EXPECT_EQ(manager.calls().size(), reveals);
        }
        EXPECT_EQ(manager.calls().back(), std::vector<std::string>{"file:///home/ann/Documents/letter.docx"});
    });
}

// GIO's own choice of an application, in a desktop of the test's own: the
// system's file types, one application for plain text and none for Word
// documents.
TEST(LaunchDefaultForUri, StartsTheRegisteredApplicationOrSaysThereIsNone) {
    with_private_bus([](const std::string& address) {
        test::TempDir dir;
        test::EnvGuard env;
        // GLib reads the XDG folders once and keeps them, so they are set before the first lookup
        // of an application.
        env.set("XDG_DATA_HOME", dir / "data");
        env.set("XDG_DATA_DIRS", dir / "system");
        env.set("XDG_CONFIG_HOME", dir / "config");
        env.set("XDG_CONFIG_DIRS", dir / "system-config");
        test::make_dir(dir / "system");
        // Replacing XDG_DATA_DIRS also hides the system's MIME database; the link brings back the
        // file types but none of the installed applications.
        std::filesystem::create_symlink("/usr/share/mime", dir / "system/mime");
        const std::string log = dir / "opened";
        // The script writes to a .part file and renames it, so the log exists only when complete;
        // the wait below could otherwise see it still empty.
        test::write_file(dir / "open-text", "#!/bin/sh\nprintf '%s' \"$1\" > '" + log + ".part' && mv '" + log +
                                                ".part' '" + log + "'\n");
        ::chmod((dir / "open-text").c_str(), 0755);
        // %f passes a local path and not a URI, which is why the script's argument is compared
        // with text itself.
        test::write_file(dir / "data/applications/nalvo-test-text.desktop",
                         "[Desktop Entry]\nType=Application\nName=Text\nExec=" + (dir / "open-text") +
                             " %f\nMimeType=text/plain;\n");
        test::write_file(dir / "config/mimeapps.list", "[Default Applications]\ntext/plain=nalvo-test-text.desktop\n");
        const std::string text = dir / "notes.txt";
        const std::string letter = dir / "letter.docx";
        test::write_file(text, "plain words\n");
        test::write_file(letter, std::string("PK\x03\x04", 4) + "word/document.xml");

        auto opened = launch_default_for_uri(file_uri(text).value());
        EXPECT_TRUE(opened) << opened.error().text;
        // The launch does not wait for the script to finish, so its log is polled for.
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(log); }, std::chrono::seconds(10)));
        std::string started_with;
        std::getline(std::ifstream(log), started_with);
        EXPECT_EQ(started_with, text);

        opened = launch_default_for_uri(file_uri(letter).value());
        ASSERT_FALSE(opened);
        // The exact text matters: it is the error on which open() turns to the file manager.
        EXPECT_EQ(opened.error().text, kNoApplication);

        // The launcher shows that one in the file manager instead.
        FakeFileManager manager(address);
        ASSERT_TRUE(manager.owns_name());
        // No opener is passed, so the launcher opens in its own default way and meets the real
        // lack of an application.
        DesktopLauncher launcher(address);
        EXPECT_TRUE(launcher.open(letter));
        EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{file_uri(letter).value()}}));
    });
}
