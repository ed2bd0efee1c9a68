// The status-bar labels and handlers, and the status-bar item on a real session bus and a real
// X server: run through with_display.sh.
#include "tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brennic/node.h"
#include "brennic/setup.h"
#include "env_var.h"
#include "icons.h"
#include "temp_dir.h"

namespace brennic_app {

// Found by argument-dependent lookup, so beside the type.
bool operator==(const TrayIconEvent& a, const TrayIconEvent& b) {
  return a.kind == b.kind && a.button == b.button && a.state == b.state;
}

// The test framework finds this overload by its name and argument type and uses it in failure
// messages. The members are enum classes, which have no conversion to a number of their own, hence
// the casts.
void PrintTo(const TrayIconEvent& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << ", button " << static_cast<int>(e.button)
      << ", state " << static_cast<int>(e.state) << "}";
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using E = TrayIconEvent;

// A host's Activate call arrives as kLeftRelease alone, a real click on the X tray icon as
// kLeftPress followed by kLeftRelease.
constexpr E kLeftPress{E::Kind::click, E::Button::left, E::ButtonState::pressed};
constexpr E kLeftRelease{E::Kind::click, E::Button::left, E::ButtonState::released};
constexpr E kRightPress{E::Kind::click, E::Button::right, E::ButtonState::pressed};
constexpr E kMiddleRelease{E::Kind::click, E::Button::middle, E::ButtonState::released};

// Runs the default main context until `done` holds; false when `limit` passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the first iteration and before the clock, so one that already
  // holds succeeds at once. The iteration does not block; with nothing to dispatch the loop sleeps
  // 2 ms, which keeps the limit effective without using up a processor.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  (void)pump_until([] { return false; }, span);
}

using brennic::testing::EnvVar;
using brennic::testing::TempDir;

// A real node core in a temporary folder, without an identity.
struct Node {
  // Declared before the engine, so that this struct lets go of its engine before the folder object
  // is destroyed.
  TempDir dir;
  std::shared_ptr<brennic::Engine> engine;

  Node() {
    brennic::EngineConfig config;
    // The addresses are on the machine itself, so no test depends on an outside server.
    config.register_url = "http://127.0.0.1:9/ledger";
    config.chunks_url = "http://127.0.0.1:9/headers";
    config.api_url = "http://127.0.0.1:9";
    auto store = std::make_shared<brennic::FileIdentityStore>(dir.path() / "identity.json");
    auto built = brennic::build_engine(dir.path(), config, store);
    // A failed build leaves engine null and is reported on the next line.
    if (built) engine = *built;
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().text);
  }

  [[nodiscard]] std::string state() const { return brennic::snapshot_status(*engine).state; }
  void set_state(const std::string& state) {
    // The status is shared with the engine, so it is written under its mutex; state() reads it
    // through snapshot_status.
    std::unique_lock lock(engine->status_mutex);
    engine->status.state = state;
  }
};

Autostart unused_autostart() {
  return Autostart("/nonexistent/Brennic.desktop", "/bin/true", {});
}

GtkWidget* new_hidden_window() {
  // GTK creates a window hidden, and the tests rely on that: becoming visible is how they notice
  // that a handler showed it.
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(widget), 200, 100);
  return widget;
}

bool visible(GtkWidget* widget) {
  // Reads GTK's own flag, which changes with the show or hide call itself and does not wait for
  // the X server.
  return gtk_widget_get_visible(widget) != FALSE;
}

// ---- labels ---------------------------------------------------------------------------

TEST(TrayLabels, GermanExactlyWhenTheLanguageBeginsWithDe) {
  const TrayLabels german{"Brennic öffnen", "Pausieren / Fortsetzen", "Beenden"};
  const TrayLabels english{"Open Brennic", "Pause / Resume", "Quit"};
  // DE-CH shows that case does not matter, en-DE that only the beginning counts and not the
  // region, and the single letter d that a shorter text is no match.
  const struct {
    const char* language;
    bool german;
  } cases[] = {
      {"de", true},  {"de-AT", true}, {"de_DE.UTF-8", true}, {"DE-CH", true}, {"en-DE", false},
      {"fr", false}, {"", false},     {"d", false},          {"C", false},    {"POSIX", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const TrayLabels got = tray_labels_for(c.language);
    const TrayLabels& want = c.german ? german : english;
    EXPECT_EQ(got.open, want.open);
    EXPECT_EQ(got.pause, want.pause);
    EXPECT_EQ(got.quit, want.quit);
  }
}

TEST(TrayLabels, FirstPreferredLanguageIsTheSystemsFirstEntry) {
  {
    // LANGUAGE is a list separated by colons; the entry before the first colon is the answer,
    // without the rest.
    EnvVar language("LANGUAGE", "de_AT:fr");
    EXPECT_EQ(first_preferred_language(), "de_AT");
  }
  {
    // An empty LANGUAGE counts as not set, so the next variable, LC_ALL, decides.
    EnvVar language("LANGUAGE", "");
    EnvVar all("LC_ALL", "C");
    EXPECT_EQ(first_preferred_language(), "C");
    EXPECT_EQ(tray_labels_for(first_preferred_language()).quit, "Quit");
  }
}

TEST(StatusItemInput, AnImageThatDoesNotFitItsSizeIsRefused) {
  // An image needs width * height * 4 bytes. 2 x 2 needs 16 and gets 15; 0 x 0 fits its empty data
  // and is refused all the same; -1 x 4 has 16 bytes but a negative width.
  for (const RgbaImage& image :
       {RgbaImage{0, 0, {}}, RgbaImage{2, 2, std::vector<std::uint8_t>(15)},
        RgbaImage{-1, 4, std::vector<std::uint8_t>(16)}}) {
    TrayIconSpec spec;
    spec.id = "broken";
    spec.image = image;
    EXPECT_FALSE(build_tray_icon(std::move(spec)).has_value());
  }
}

// ---- handlers ---------------------------------------------------------------------------

class TrayHandlers : public ::testing::Test {
 protected:
  TrayHandlers() : window_(new_hidden_window()), app_(unused_autostart()) {
    // The pause item works on the engine stored here, so it is in place before a test calls a
    // handler.
    app_.manage(AppState{node_.engine, std::make_shared<brennic::StopSignal>()});
    // The handlers find the window by the label "main".
    app_.add_window(std::make_unique<Window>("main", GTK_WINDOW(window_)));
  }
  ~TrayHandlers() override { gtk_widget_destroy(window_); }

  // What the window requests queued, done.
  void settle() { pump_for(20ms); }

  Node node_;
  GtkWidget* window_;
  AppHandle app_;
};

TEST_F(TrayHandlers, PauseItemPausesEveryStateButPausedWhichItResumes) {
  // "Paused" with a capital is not the state "paused", so it is paused like the others.
  for (const char* state : {"not_connected", "pairing", "syncing", "running", "Paused"}) {
    SCOPED_TRACE(state);
    node_.set_state(state);
    // Set back in each round, as the round before left it true; otherwise the check of the flag
    // below would prove nothing.
    node_.engine->paused = false;
    handle_tray_menu_event(app_, "pause");
    EXPECT_EQ(node_.state(), "paused");
    EXPECT_TRUE(node_.engine->paused);
  }
  // No identity is stored, so resuming leads back to not_connected.
  handle_tray_menu_event(app_, "pause");
  EXPECT_EQ(node_.state(), "not_connected");
  EXPECT_FALSE(node_.engine->paused);
  // From the state that resuming led to, the same item pauses again.
  handle_tray_menu_event(app_, "pause");
  EXPECT_EQ(node_.state(), "paused");
}

TEST_F(TrayHandlers, IdsAreComparedAsExactBytes) {
  using namespace std::string_view_literals;
  // The sv literals keep their full length, so "open\0" has five bytes and differs from "open". As
  // a plain C string it would end at the zero and match.
  for (std::string_view id : {"Pause"sv, "pause "sv, " pause"sv, "quit "sv, "QUIT"sv, "Open"sv,
                              "open\0"sv, ""sv, "tray"sv}) {
    SCOPED_TRACE(std::string(id));
    handle_tray_menu_event(app_, id);
    // The window requests are queued, so without running the loop a window shown by mistake would
    // not be visible yet and the check would pass wrongly.
    settle();
    EXPECT_EQ(node_.state(), "not_connected");
    EXPECT_FALSE(app_.exit_code().has_value());
    EXPECT_FALSE(visible(window_));
  }
}

TEST_F(TrayHandlers, QuitAsksForExitCodeZero) {
  handle_tray_menu_event(app_, "quit");
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_EQ(node_.state(), "not_connected");
}

TEST_F(TrayHandlers, OnlyALeftReleaseOnTheIconShowsTheWindow) {
  // The double click, enter, move and leave events carry the left button and the released state
  // too, so they are ignored for their kind alone.
  const E ignored[] = {
      kLeftPress,
      kRightPress,
      {E::Kind::click, E::Button::right, E::ButtonState::released},
      {E::Kind::click, E::Button::middle, E::ButtonState::pressed},
      kMiddleRelease,
      {E::Kind::double_click, E::Button::left, E::ButtonState::released},
      {E::Kind::enter, E::Button::left, E::ButtonState::released},
      {E::Kind::move, E::Button::left, E::ButtonState::released},
      {E::Kind::leave, E::Button::left, E::ButtonState::released},
  };
  for (const E& event : ignored) {
    handle_tray_icon_event(app_, event);
    settle();
    EXPECT_FALSE(visible(window_)) << ::testing::PrintToString(event);
  }
  handle_tray_icon_event(app_, kLeftRelease);
  settle();
  EXPECT_TRUE(visible(window_));
}

TEST_F(TrayHandlers, OpenItemAndASecondLaunchShowTheWindow) {
  handle_tray_menu_event(app_, "open");
  settle();
  EXPECT_TRUE(visible(window_));

  gtk_widget_hide(window_);
  // The second launch brings --hidden, yet the window is shown: the flag does not count for a
  // launch that finds the program running.
  handle_second_instance(app_, {"brennic", "--hidden"}, "/");
  settle();
  EXPECT_TRUE(visible(window_));
  EXPECT_EQ(main_window(app_), app_.get_window("main"));
}

TEST_F(TrayHandlers, CloseRequestIsRefusedAndHidesTheWindow) {
  gtk_widget_show(window_);
  // The handler takes the window by reference, so it is looked up the way the program does it.
  Window& window = *main_window(app_);
  // False leaves the event to its normal course; only the close request is answered with true,
  // which keeps the window alive, and hidden.
  EXPECT_FALSE(handle_window_event(window, WindowEvent::other));
  settle();
  EXPECT_TRUE(visible(window_));
  EXPECT_TRUE(handle_window_event(window, WindowEvent::close_requested));
  settle();
  EXPECT_FALSE(visible(window_));
  // Shown again, it is the same window.
  show_main_window(app_);
  settle();
  EXPECT_TRUE(visible(window_));
}

TEST(TrayWithoutWindow, HandlersThatShowTheWindowDoNothing) {
  // No window is added to this handle, so the lookup gives null and each handler has to stop
  // there.
  AppHandle app(unused_autostart());
  EXPECT_EQ(main_window(app), nullptr);
  show_main_window(app);
  handle_tray_menu_event(app, "open");
  handle_tray_icon_event(app, kLeftRelease);
  handle_second_instance(app, {}, "");
  EXPECT_FALSE(app.exit_code().has_value());
}

// ---- processes for the bus and tray tests -------------------------------------------------

class Child {
 public:
  Child(std::vector<std::string> argv, GSubprocessFlags flags) {
    // GLib wants a list of pointers that ends with null. They point into argv, which lives until
    // the constructor returns.
    std::vector<const char*> args;
    for (const auto& a : argv)
      args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    // On failure this is null and the test has failed. stop() and FakeWatcher test for null before
    // they use the process.
    process_ = g_subprocess_newv(args.data(), flags, &error);
    if (error != nullptr) {
      ADD_FAILURE() << argv[0] << ": " << error->message;
      g_error_free(error);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // May be called again: the null pointer marks a process already stopped. The wait after the
  // forced exit means that the process has ended when this returns.
  void stop() {
    if (process_ == nullptr) return;
    g_subprocess_force_exit(process_);
    (void)g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
    process_ = nullptr;
  }
  [[nodiscard]] GSubprocess* get() const { return process_; }

 private:
  GSubprocess* process_ = nullptr;
};

// fake_sni_watcher.py, talked to in JSON lines.
class FakeWatcher {
 public:
  FakeWatcher()
      : child_({"/usr/bin/python3", BRENNIC_FAKE_WATCHER},
               static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                             G_SUBPROCESS_FLAGS_STDOUT_PIPE)) {
    // Without a process there is no pipe to read; wait_for then runs into its time limit.
    if (child_.get() == nullptr) return;
    out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(child_.get()));
    read_next();
  }
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;
  ~FakeWatcher() { stop(); }

  // Ends the process; its name leaves the bus.
  void stop() {
    // The order matters. Ending the process closes the pipe, which completes the read still under
    // way; only then may the stream and this object go, because on_line gets a pointer to it. A
    // second call finds nothing left to do.
    child_.stop();
    // The pending read ends with the pipe.
    EXPECT_TRUE(pump_until([this] { return !reading_; }));
    if (out_ != nullptr) g_object_unref(out_);
    out_ = nullptr;
  }

  // The first line not yet taken with this event (any when empty) for which `match` holds.
  std::optional<json> wait_for(std::string_view event,
                               const std::function<bool(const json&)>& match = {}) {
    std::optional<json> found;
    pump_until([&] {
      // Lines that do not fit stay in the queue for a later call, so the caller may wait for
      // events in another order than they came in.
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if ((event.empty() || it->value("event", "") == event) && (!match || match(*it))) {
          // The line is moved out before erase makes the iterator invalid.
          found = std::move(*it);
          lines_.erase(it);
          return true;
        }
      }
      return false;
    });
    // Empty when the time limit of pump_until passed without a fitting line.
    return found;
  }

  // Sends one command and gives its answer (or the error line).
  json command(const std::string& line, std::string_view answer) {
    const std::string text = line + "\n";
    GOutputStream* in = g_subprocess_get_stdin_pipe(child_.get());
    EXPECT_TRUE(g_output_stream_write_all(in, text.data(), text.size(), nullptr, nullptr, nullptr));
    // Runs the main loop while it waits, and has to: the watcher calls the item, which lives in
    // this process and answers from the same loop, so a blocking read would wait for itself. An
    // error line ends the wait as well, so a failed command shows at once and not after the time
    // limit.
    auto reply = wait_for("", [&](const json& j) {
      const std::string e = j.value("event", "");
      return e == answer || e == "error";
    });
    // A missing answer becomes an error object, so callers can compare its event without testing
    // for null first.
    return reply.value_or(json{{"event", "error"}, {"text", "no answer to " + line}});
  }

 private:
  void read_next() {
    reading_ = true;
    // One read is under way at a time: on_line starts the next one after it has stored its line.
    g_data_input_stream_read_line_async(out_, G_PRIORITY_DEFAULT, nullptr, on_line, this);
  }

  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                           &length, nullptr);
    // Cleared before the check for the end, because stop() waits for exactly this.
    self->reading_ = false;
    if (line == nullptr) return;  // the process has ended
    // The false makes parse return a discarded value instead of throwing, as an exception must not
    // pass through the C code of GLib that calls this function.
    self->lines_.push_back(json::parse(line, nullptr, false));
    // The line belongs to the caller of the finish function.
    g_free(line);
    self->read_next();
  }

  Child child_;
  GDataInputStream* out_ = nullptr;
  bool reading_ = false;
  std::deque<json> lines_;
};

std::string own_unique_name() {
  // GLib shares one session connection within a process, so this name is also the sender of what
  // the item sends over that connection.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The name is copied into the string before the connection is released. Without a bus it is
  // empty and the comparison in the test fails.
  std::string name = bus != nullptr ? g_dbus_connection_get_unique_name(bus) : "";
  if (bus != nullptr) g_object_unref(bus);
  return name;
}

// What an item reported, and the service the watcher knows it by.
struct FoundItem {
  std::string service;
  std::string sender;
  json props;
};

// Waits for registrations until one is the item with this Id (earlier items register too).
std::optional<FoundItem> registered_item(FakeWatcher& watcher, std::string_view id) {
  // Each pass takes one registration out of the queue. The loop ends when none comes within the
  // time limit.
  while (auto registered = watcher.wait_for("registered")) {
    const std::string service = registered->value("service", "");
    json answer = watcher.command("props " + service, "props");
    if (answer.value("event", "") != "props") {
      ADD_FAILURE() << answer.dump();
      return std::nullopt;
    }
    if (answer["props"].value("Id", "") == id) {
      // The sender stands in the registration and not in the properties, so both answers are put
      // together here.
      return FoundItem{service, registered->value("sender", ""), answer["props"]};
    }
  }
  ADD_FAILURE() << "no item " << id << " registered";
  return std::nullopt;
}

std::string argb_hex(const RgbaImage& image) {
  std::string hex;
  // Takes the bytes in groups of four and puts the last one, alpha, in front: 1, 2, 3, 4 becomes
  // 04010203. An incomplete group at the end is left out.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    hex += fmt::format("{:02x}{:02x}{:02x}{:02x}", image.rgba[i + 3], image.rgba[i],
                       image.rgba[i + 1], image.rgba[i + 2]);
  }
  return hex;
}

// The menu's top-level entries as GetLayout gave them: [id, properties, children].
std::vector<json> menu_entries(const json& layout_answer) {
  std::vector<json> entries;
  const json& layout = layout_answer["layout"];
  // An answer of another shape gives an empty list, so the tests fail on the number of entries
  // instead of reaching into a missing one.
  if (layout.is_array() && layout.size() == 3 && layout[2].is_array()) {
    for (const json& child : layout[2])
      entries.push_back(child);
  }
  return entries;
}

// The item assigns the numeric ids itself, so the tests know an entry by its label and ask for the
// id. An entry without a label compares as empty.
std::optional<int> menu_id_of(const std::vector<json>& entries, std::string_view label) {
  for (const json& e : entries) {
    if (e[1].value("label", "") == label) return e[0].get<int>();
  }
  return std::nullopt;
}

// Events and menu ids as an item delivered them; kept for the life of the process, as the
// item that calls into it is.
struct Recorder {
  std::vector<TrayIconEvent> icon;
  std::vector<std::string> menu;

  // The callbacks keep a pointer to this recorder, so it must not move or go away while the item
  // exists. One entry is disabled to show that the flag arrives at the other end.
  TrayIconSpec spec(std::string id, RgbaImage image) {
    TrayIconSpec spec;
    spec.id = std::move(id);
    spec.image = std::move(image);
    spec.tooltip = "Probe tip";
    spec.menu = {{"a", "Alpha", true}, {"b", "Beta", false}, {"c", "Gamma", true}};
    // The id comes as a view, so it is stored as a string of its own.
    spec.on_menu_event = [this](std::string_view id) { menu.emplace_back(id); };
    spec.on_icon_event = [this](const TrayIconEvent& e) { icon.push_back(e); };
    return spec;
  }
};

// ---- StatusNotifierItem through a watcher -----------------------------------------------

TEST(StatusNotifierTrayTest, TrayRegistersAndItsMenuAndClicksReachTheNodeAndWindow) {
  // The labels are chosen when the item is created, so the language is set first; the German texts
  // below depend on it.
  EnvVar language("LANGUAGE", "de_DE:en");
  FakeWatcher watcher;
  // The watcher has to be on the bus before the item is created for its registration to be the
  // direct path tested here.
  ASSERT_TRUE(watcher.wait_for("ready"));

  Node node;
  // The item calls into these until the process ends; the handle keeps the engine.
  static GtkWidget* window = new_hidden_window();
  static AppHandle* app = new AppHandle(unused_autostart());
  app->manage(AppState{node.engine, std::make_shared<brennic::StopSignal>()});
  app->add_window(std::make_unique<Window>("main", GTK_WINDOW(window)));

  auto created = create_tray(*app);
  ASSERT_TRUE(created.has_value()) << created.error();
  // A process has one item, so the second call must give an error and leave the first one working,
  // as the steps below show.
  EXPECT_FALSE(create_tray(*app).has_value()) << "a second item";
  auto item = registered_item(watcher, "tray");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->service.starts_with(fmt::format("org.kde.StatusNotifierItem-{}-", getpid())))
      << item->service;
  EXPECT_EQ(item->sender, own_unique_name());

  const json& p = item->props;
  EXPECT_EQ(p.value("Category", ""), "ApplicationStatus");
  EXPECT_EQ(p.value("Status", ""), "Active");
  EXPECT_EQ(p.value("Title", ""), "Brennic");
  // The four parts are icon name, icon images, title and text; only the title is filled.
  EXPECT_EQ(p["ToolTip"], json::parse(R"(["", [], "Brennic", ""])"));
  EXPECT_EQ(p["ItemIsMenu"], false);
  EXPECT_EQ(p.value("Menu", ""), "/MenuBar");
  auto glyph = decode_png(tray_icon_png());
  ASSERT_TRUE(glyph);
  // One image of 44 x 44 pixels with four bytes each, 7744 bytes in all, which is 15488 hex
  // digits.
  EXPECT_EQ(p["IconPixmap"], json::array({json::array({44, 44, argb_hex(*glyph)})}));

  const auto entries = menu_entries(watcher.command("layout " + item->service, "layout"));
  ASSERT_EQ(entries.size(), 3u);
  const char* labels[] = {"Brennic öffnen", "Pausieren / Fortsetzen", "Beenden"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i][1].value("label", ""), labels[i]);
    // The menu protocol may leave out a property that has its default value, so a missing
    // "enabled" counts as true.
    EXPECT_TRUE(entries[i][1].value("enabled", true));
  }
  const auto pause = menu_id_of(entries, labels[1]);
  const auto open = menu_id_of(entries, labels[0]);
  const auto quit = menu_id_of(entries, labels[2]);
  ASSERT_TRUE(pause && open && quit);

  // The answer says that the click was sent. What the handler does may come later, hence the
  // pump_until after each click.
  auto click = [&](int id) {
    EXPECT_EQ(watcher.command(fmt::format("click {} {}", item->service, id), "clicked")["event"],
              "clicked");
  };
  click(*pause);
  EXPECT_TRUE(pump_until([&] { return node.state() == "paused"; }));
  // The same entry now resumes; with no identity stored that leads to not_connected.
  click(*pause);
  EXPECT_TRUE(pump_until([&] { return node.state() == "not_connected"; }));

  // A right click is the host's menu; the window stays hidden.
  EXPECT_EQ(watcher.command("call " + item->service + " ContextMenu", "called")["event"], "called");
  EXPECT_EQ(watcher.command("call " + item->service + " SecondaryActivate", "called")["event"],
            "called");
  // A window shown by mistake would need the loop to become visible, so it gets time before the
  // check that it is still hidden.
  pump_for(20ms);
  EXPECT_FALSE(visible(window));
  EXPECT_EQ(watcher.command("call " + item->service + " Activate", "called")["event"], "called");
  EXPECT_TRUE(pump_until([] { return visible(window); }));

  // Activate has just shown the window; hidden again, it can prove that the menu entry shows it
  // too.
  gtk_widget_hide(window);
  click(*open);
  EXPECT_TRUE(pump_until([] { return visible(window); }));

  click(*quit);
  // No loop of the program runs here, so quitting is seen by the recorded exit code, and the test
  // process goes on.
  EXPECT_TRUE(pump_until([] { return app->exit_code() == 0; }));
}

class StatusNotifierItemTest : public ::testing::Test {
 protected:
  // One item a process: built once, by the first test that has a watcher on the bus.
  static bool ensure_item() {
    // A local static is initialised once, whichever test comes first. Later calls give the same
    // result again, a failure included.
    static const bool built = [] {
      // Set before the item is built, as the callbacks in its description point to it.
      rec_ = new Recorder();
      // Two pixels with distinct bytes show the order ARGB.
      RgbaImage image{2, 1, {1, 2, 3, 4, 250, 251, 252, 253}};
      return build_tray_icon(rec_->spec("probe", std::move(image))).has_value();
    }();
    return built;
  }

  static inline Recorder* rec_ = nullptr;  // the item calls into it until the process ends
};

TEST_F(StatusNotifierItemTest, HostCallsAndMenuClicksBecomeTheSpecsEvents) {
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.wait_for("ready"));
  ASSERT_TRUE(ensure_item());
  auto item = registered_item(watcher, "probe");
  ASSERT_TRUE(item);
  // The pixel 250, 251, 252 with alpha 253 becomes fd fa fb fc, as the first one became 04 01 02
  // 03.
  EXPECT_EQ(item->props["IconPixmap"], json::parse(R"([[2, 1, "04010203fdfafbfc"]])"));
  // The title on the bus is taken from the tooltip of the description.
  EXPECT_EQ(item->props.value("Title", ""), "Probe tip");
  EXPECT_EQ(item->props["ItemIsMenu"], true);  // the default: the menu on a left click

  // One call gives at most one event, and scrolling gives none.
  const struct {
    const char* method;
    std::vector<TrayIconEvent> events;
  } calls[] = {
      {"Activate", {kLeftRelease}},
      {"SecondaryActivate", {kMiddleRelease}},
      {"ContextMenu", {kRightPress}},
      {"Scroll", {}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method);
    rec_->icon.clear();
    EXPECT_EQ(
        watcher.command(fmt::format("call {} {}", item->service, c.method), "called")["event"],
        "called");
    // Compared without running the loop again: the event has been delivered by the time the call
    // is answered.
    EXPECT_EQ(rec_->icon, c.events);
  }

  const auto entries = menu_entries(watcher.command("layout " + item->service, "layout"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0][1].value("enabled", true));
  // Beta was described as disabled; Alpha, enabled, may lack the property and then counts as true.
  EXPECT_FALSE(entries[1][1].value("enabled", true));
  const auto gamma = menu_id_of(entries, "Gamma");
  ASSERT_TRUE(gamma);
  watcher.command(fmt::format("click {} {}", item->service, *gamma), "clicked");
  EXPECT_TRUE(pump_until([] { return !rec_->menu.empty(); }));
  // The entry's own id "c" arrives, not its label and not the number used on the bus.
  EXPECT_EQ(rec_->menu, std::vector<std::string>{"c"});
  // The list was last cleared before the Scroll call, so this also shows that a menu click does
  // not count as a click on the icon.
  EXPECT_TRUE(rec_->icon.empty());
}

TEST_F(StatusNotifierItemTest, RegistersAgainWithAWatcherThatAppearsLater) {
  std::string service;
  {
    // The inner scope ends this watcher, and its name leaves the bus, before the second one
    // starts.
    FakeWatcher first;
    ASSERT_TRUE(first.wait_for("ready"));
    ASSERT_TRUE(ensure_item());
    auto item = registered_item(first, "probe");
    ASSERT_TRUE(item);
    service = item->service;
  }
  FakeWatcher second;
  // The same service name shows that the existing item has registered again and that no new one
  // was made.
  auto again =
      second.wait_for("registered", [&](const json& j) { return j["service"] == service; });
  ASSERT_TRUE(again);
  rec_->icon.clear();
  // A registration alone could be an empty shell; the call shows that the item still answers and
  // still delivers its events.
  EXPECT_EQ(second.command("call " + service + " Activate", "called")["event"], "called");
  EXPECT_EQ(rec_->icon, std::vector<TrayIconEvent>{kLeftRelease});
}

// ---- GtkStatusIcon in an XEmbed tray, without a watcher ---------------------------------

GtkWidget* tray_plug() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    // The widget type is internal to GTK and has no public check macro, so it is known by its type
    // name.
    if (std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GtkTrayIcon") found = GTK_WIDGET(l->data);
  }
  // Frees the list alone: the widgets belong to GTK, and the result is a borrowed pointer.
  g_list_free(toplevels);
  return found;
}

GtkMenu* shown_menu() {
  GtkMenu* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    // GTK puts an open menu as the child into a top-level window of its own. That window can stay
    // after the menu has closed, which is why the menu must be mapped as well.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) {
      found = GTK_MENU(child);
    }
  }
  g_list_free(toplevels);
  return found;
}

struct Point {
  int x = 0;
  int y = 0;
};

// The middle of a widget on the screen.
Point centre_of(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  // A widget without a window of its own is placed relative to its parent's window, so its offset
  // is added; otherwise the origin is already its corner. With the origin at 100, 50 and an
  // allocation of 40 x 30 at 10, 20 the middle is 130, 85.
  if (!gtk_widget_get_has_window(widget)) {
    x += a.x;
    y += a.y;
  }
  return {x + a.width / 2, y + a.height / 2};
}

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  // Blocks until the tool has ended, and with it the main loop: the X events it causes wait in the
  // queue until the test pumps again.
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, nullptr, &status, &error);
  EXPECT_TRUE(ran) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  // A tool that started but ended with an error is a failure of its own, apart from one that could
  // not be started.
  EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << "xdotool failed";
}

bool has(const std::vector<TrayIconEvent>& events, const TrayIconEvent& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

class StatusIconFallbackTest : public ::testing::Test {
 protected:
  // Both tests share one tray and one item, since a process can have a single item. built_ stays
  // false when a step fails, and the tests check it first.
  static void SetUpTestSuite() {
    tray_ = new Child({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                       "--height", "32", "--SetDockType", "true", "--transparent", "false"},
                      G_SUBPROCESS_FLAGS_NONE);
    rec_ = new Recorder();
    auto glyph = decode_png(tray_icon_png());
    if (!glyph) return;
    TrayIconSpec spec = rec_->spec("fallback", *std::move(glyph));
    // The default opens the menu on a left click, as the ItemIsMenu check above shows; switched
    // off, the left click becomes an event.
    spec.menu_on_left_click = false;
    built_ = build_tray_icon(std::move(spec)).has_value();
  }
  static void TearDownTestSuite() {
    // The destructor of Child ends the tray program.
    delete tray_;
    tray_ = nullptr;
  }

  // The tray icon's window once the tray has embedded it.
  static GtkWidget* embedded_plug() {
    GtkWidget* plug = nullptr;
    // Being mapped and embedded is not enough: before its first layout a widget is one pixel wide,
    // and the position computed from that would miss the icon. The limit is longer than usual
    // because the tray program has to start first.
    pump_until(
        [&] {
          plug = tray_plug();
          return plug != nullptr && gtk_widget_get_mapped(plug) &&
                 gtk_plug_get_embedded(GTK_PLUG(plug)) && gtk_widget_get_allocated_width(plug) > 1;
        },
        15s);
    // Checked again, because the wait may have ended by its time limit; the caller then gets null.
    return plug != nullptr && gtk_plug_get_embedded(GTK_PLUG(plug)) ? plug : nullptr;
  }

  static inline Child* tray_ = nullptr;
  static inline Recorder* rec_ = nullptr;  // the item calls into it until the process ends
  static inline bool built_ = false;
};

TEST_F(StatusIconFallbackTest, LeftClickIsAnEventRightClickAndControlClickOpenTheMenu) {
  ASSERT_TRUE(built_);
  GtkWidget* plug = embedded_plug();
  ASSERT_NE(plug, nullptr) << "the icon was not embedded into trayer";
  const Point icon = centre_of(plug);
  const std::string x = std::to_string(icon.x);
  const std::string y = std::to_string(icon.y);

  rec_->icon.clear();
  // Button 1 is the left one and button 3 the right one.
  xdotool({"mousemove", x, y, "click", "1"});
  // Press and release are two events, so both are awaited before they are compared.
  ASSERT_TRUE(pump_until([] { return rec_->icon.size() >= 2; }));
  EXPECT_EQ(rec_->icon, (std::vector<TrayIconEvent>{kLeftPress, kLeftRelease}));
  EXPECT_EQ(shown_menu(), nullptr);

  rec_->icon.clear();
  xdotool({"mousemove", x, y, "click", "3"});
  ASSERT_TRUE(pump_until([] { return shown_menu() != nullptr; }));
  EXPECT_TRUE(has(rec_->icon, kRightPress));
  // The release was of the right button, so nothing may arrive that would show the window.
  EXPECT_FALSE(has(rec_->icon, kLeftRelease));

  GtkMenu* menu = shown_menu();
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<GtkWidget*> items;
  for (GList* l = children; l != nullptr; l = l->next)
    items.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  ASSERT_EQ(items.size(), 3u);
  const char* labels[] = {"Alpha", "Beta", "Gamma"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[i])), labels[i]);
    // Beta, the entry at index 1, is the disabled one.
    EXPECT_EQ(gtk_widget_get_sensitive(items[i]) != FALSE, i != 1);
  }

  // GtkMenu takes no click in the first half second after it opened.
  pump_for(700ms);
  const Point gamma = centre_of(items[2]);
  // Moving and clicking are separate steps with the loop running between them, so that the menu
  // has selected the entry under the pointer before the button goes down.
  xdotool({"mousemove", std::to_string(gamma.x), std::to_string(gamma.y)});
  pump_for(100ms);
  xdotool({"click", "1"});
  ASSERT_TRUE(pump_until([] { return !rec_->menu.empty(); }));
  EXPECT_EQ(rec_->menu, std::vector<std::string>{"c"});
  // The menu holds the pointer while it is open, so it must be gone before the icon is clicked
  // again.
  EXPECT_TRUE(pump_until([] { return shown_menu() == nullptr; }));

  rec_->icon.clear();
  // The key is released in the same command, so it does not stay down for what follows.
  xdotool({"mousemove", x, y, "keydown", "Control_L", "click", "1", "keyup", "Control_L"});
  ASSERT_TRUE(pump_until([] { return shown_menu() != nullptr; }));
  // Gives a left release that is delivered by mistake the time to arrive before the check that
  // there was none.
  pump_for(100ms);
  EXPECT_TRUE(has(rec_->icon, kLeftPress));
  EXPECT_FALSE(has(rec_->icon, kLeftRelease));
  // Closes the menu for the next test, which works with the same icon.
  xdotool({"key", "Escape"});
  EXPECT_TRUE(pump_until([] { return shown_menu() == nullptr; }));
}

TEST_F(StatusIconFallbackTest, AWatcherThatAppearsTakesOverAndTheTrayIconReturnsWhenItGoes) {
  ASSERT_TRUE(built_);
  // The starting point: no watcher is running and the icon sits in the X tray.
  ASSERT_NE(embedded_plug(), nullptr);
  {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.wait_for("ready"));
    // The item must move to the watcher by itself; nothing here builds it again.
    auto item = registered_item(watcher, "fallback");
    ASSERT_TRUE(item);
    EXPECT_TRUE(pump_until([] { return !visible(tray_plug()); }));
  }
  // The watcher ended with the scope above, so the icon has to be embedded in the tray once more.
  EXPECT_NE(embedded_plug(), nullptr);
}

}  // namespace
}  // namespace brennic_app

// Pango's font map keeps fontconfig patterns until exit without a pointer LeakSanitizer can
// follow; they are the library's, not ours. Read only in sanitizer builds.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GTK is initialised once, before the tests that create widgets. Without a display the run ends
  // with an error instead of skipping, so a wrong call is not taken for a success.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run the tests through with_display.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
