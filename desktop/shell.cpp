// The only compile unit of the shell that includes GTK and WebKit.
#include "shell.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "assets.h"
#include "backend_state.h"
#include "commands.h"
#include "gobject_ptr.h"
#include "supervisor.h"

namespace kesto::desktop {
namespace {

constexpr const char* APP_ID = "com.kestodesk.app";
constexpr const char* WINDOW_LABEL = "main";
constexpr const char* WINDOW_TITLE = "KESTO";
constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 840;
constexpr int MIN_WIDTH = 900;
constexpr int MIN_HEIGHT = 600;
constexpr const char* SCHEME = "kesto";
constexpr const char* ENTRY_URI = "kesto://localhost/index.html";
constexpr const char* BRIDGE_HANDLER = "kesto";
constexpr const char* ICON_NAME = "kesto";

// Defines window.__KESTO__.invoke(command, args) -> Promise. The reply comes from the shell's
// script message handler: the command's JSON result, or a rejection for an unknown command.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kesto;
  if (!handler || window.__KESTO__) return;
  const invoke = (command, args) =>
    handler.postMessage({ command: String(command), args: args === undefined ? null : args });
  Object.defineProperty(window, '__KESTO__', {
    value: Object.freeze({ invoke }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

// Test builds only (KESTO_DESK_TEST_PROBE_BUILD): when KESTO_DESK_TEST_PROBE names a file, the
// shell appends one JSON line per event to it ("page": what the page's own context sees when it
// walks the road to the backend through the bridge; "activate": a second launch handed over;
// "web-process-terminated": the page's process ended and the page was loaded again). A product
// build has no probe at all.
#if KESTO_DESK_TEST_PROBE_BUILD
constexpr const char* PROBE_ENV = "KESTO_DESK_TEST_PROBE";
constexpr const char* PROBE_SCRIPT = R"JS(
const out = { event: 'page', origin: location.origin, href: location.href,
              charset: document.characterSet, bridge: typeof window.__KESTO__ };
const bridge = window.__KESTO__;
out.first_port = await bridge.invoke('get_backend_port');
let port = out.first_port;
const started = Date.now();
while (typeof port !== 'number' && Date.now() - started < 20000) {
  await new Promise((resolve) => setTimeout(resolve, 100));
  port = await bridge.invoke('get_backend_port');
}
out.port = port;
try {
  await bridge.invoke('no_such_command', {});
  out.unknown_command = 'resolved';
} catch (e) {
  out.unknown_command = 'rejected: ' + (e && e.message);
}
try {
  const response = await fetch(`http://127.0.0.1:${port}/health`);
  out.health_status = response.status;
  out.health = await response.json();
} catch (e) {
  out.health_error = String(e);
}
// Voice input: media streams are on, the microphone is not refused to the app's own page, and the
// capture module loads from the embedded files into an audio worklet.
out.media_devices = typeof (navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
const ask = async (constraints) => {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    stream.getTracks().forEach((t) => t.stop());
    return 'granted';
  } catch (e) {
    return (e && e.name) || String(e);
  }
};
out.microphone = await ask({ audio: true });
out.camera = await ask({ video: true });
try {
  const context = new AudioContext({ sampleRate: 16000 });
  await context.audioWorklet.addModule('/voice-worklet.js');
  // As the voice input wires it: a source into the processor, which leads to a muted output.
  const node = new AudioWorkletNode(context, 'downsampler-16k');
  const mute = new GainNode(context, { gain: 0 });
  node.connect(mute).connect(context.destination);
  out.voice_worklet = 'loaded';
  let frames = 0;
  node.port.onmessage = () => frames++;
  const tone = new OscillatorNode(context);
  tone.connect(node);
  tone.start();
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // A machine without a sound device may never start the context.
  await Promise.race([context.resume(), pause(1500)]);
  await pause(1500);
  out.voice_frames = frames;
  out.audio_state = context.state;
  out.audio_rate = context.sampleRate;
  await Promise.race([context.close(), pause(500)]);
} catch (e) {
  out.voice_worklet = String(e);
}
// What the page itself shows once it is no longer busy (a screen marks its pending parts with
// aria-busy): the embedded UI's start screen reaches the backend on its own.
// The application mounts after its start-up modules have loaded, which takes a while on a busy
// machine: first wait for it to show anything at all.
const settled = Date.now();
const shown = () => document.body && document.body.innerText.trim() !== '';
while (!shown() && Date.now() - settled < 20000) {
  await new Promise((resolve) => setTimeout(resolve, 100));
}
while (document.querySelector('[aria-busy="true"]') && Date.now() - settled < 20000) {
  await new Promise((resolve) => setTimeout(resolve, 100));
}
out.title = document.title;
out.text = (document.body && document.body.innerText || '').slice(0, 4000);
return JSON.stringify(out);
)JS";
#endif

struct Shell {
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;  // the window "main"; cleared when it is destroyed
  std::shared_ptr<BackendState> backend = std::make_shared<BackendState>();
  std::string probe_path;  // test builds only; empty otherwise
  bool probe_ran = false;
  int exit_status = 0;
  // When the page's process ended: a process that keeps crashing is not restarted forever.
  std::vector<std::chrono::steady_clock::time_point> web_process_ends;
};

void probe_write(const Shell& shell, const std::string& json_line) {
  if (shell.probe_path.empty()) return;
  std::ofstream out(shell.probe_path, std::ios::app);
  out << json_line << '\n';
}

// --- kesto:// scheme -------------------------------------------------------------------------

void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file for %s", path);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_embedded(WebKitURISchemeRequest* request, gpointer) {
  try {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    char* decoded = g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr);
    const std::string path = decoded != nullptr ? decoded : (raw_path != nullptr ? raw_path : "/");
    g_free(decoded);

    const EmbeddedAsset* asset = find_asset(embedded_ui(), path);
    std::optional<std::string> body = asset != nullptr ? decompress_asset(*asset) : std::nullopt;
    if (!body) {
      finish_not_found(request, path.c_str());
      return;
    }
    const auto length = static_cast<gssize>(body->size());
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), length));
    const std::string type(content_type_for(asset->path));
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (...) {
    finish_not_found(request, "the requested path");
  }
}

// --- page bridge -------------------------------------------------------------------------------

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  try {
    std::string command;
    if (jsc_value_is_object(message)) {
      JSCValue* name = jsc_value_object_get_property(message, "command");
      if (jsc_value_is_string(name)) {
        char* text = jsc_value_to_string(name);
        command = text;
        g_free(text);
      }
      g_object_unref(name);
    }
    const CommandReply result = dispatch_command(command, *shell->backend);
    if (!result.ok) {
      webkit_script_message_reply_return_error_message(reply, result.value.c_str());
      return TRUE;
    }
    JSCContext* context = jsc_value_get_context(message);
    JSCValue* value = jsc_value_new_from_json(context, result.value.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "internal error in the shell");
  }
  return TRUE;
}

// --- links that leave the app ------------------------------------------------------------------

// Pages of the outside world (a cited article, a PubMed entry) open in the user's browser; the
// window keeps showing the app, which has no back button to return from them.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  char* scheme = g_uri_parse_scheme(uri);
  const bool internal = scheme != nullptr && std::strcmp(scheme, SCHEME) == 0;
  const bool external =
      scheme != nullptr && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0 ||
                            std::strcmp(scheme, "mailto") == 0);
  g_free(scheme);
  // The app's own pages, and about:, data: or blob: documents, load as usual.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (internal || !external))
    return FALSE;
  if (external && webkit_navigation_action_is_user_gesture(action)) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri,
                           GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- the microphone ----------------------------------------------------------------------------

// The voice input records from the microphone. Only the app's own page may, and only sound: a
// camera, or any page from elsewhere, is refused. Other permission requests keep WebKit's default.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  char* scheme = uri != nullptr ? g_uri_parse_scheme(uri) : nullptr;
  const bool own_page = scheme != nullptr && std::strcmp(scheme, SCHEME) == 0;
  g_free(scheme);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool sound_only = webkit_user_media_permission_is_for_audio_device(media) &&
                            !webkit_user_media_permission_is_for_video_device(media) &&
                            !webkit_user_media_permission_is_for_display_device(media);
    if (own_page && sound_only)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    if (own_page)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }
  return FALSE;
}

// --- the page's process
// ---------------------------------------------------------------------------

constexpr int WEB_PROCESS_RESTARTS = 3;                 // at most this many reloads ...
constexpr std::chrono::seconds WEB_PROCESS_WINDOW{60};  // ... within this time

// The web process that renders the page crashed or was ended for using too much memory: load the
// page again instead of leaving a blank window. The backend and the user's data are untouched.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  try {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "exceeded its memory limit"
                          : "was ended";
    const auto now = std::chrono::steady_clock::now();
    auto& ends = shell->web_process_ends;
    ends.erase(std::remove_if(ends.begin(), ends.end(),
                              [&](auto t) { return now - t > WEB_PROCESS_WINDOW; }),
               ends.end());
    ends.push_back(now);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (static_cast<int>(ends.size()) > WEB_PROCESS_RESTARTS) {
      std::fprintf(stderr, "kestodesk: the page's process %s again; not reloading it any more\n",
                   why);
      return;
    }
    std::fprintf(stderr, "kestodesk: the page's process %s; loading the page again\n", why);
    probe_write(*shell,
                std::string(R"({"event":"web-process-terminated","reason":")") + why + "\"}");
    shell->probe_ran = false;
    webkit_web_view_load_uri(view, ENTRY_URI);
  } catch (...) {
    std::fprintf(stderr, "kestodesk: could not reload the page\n");
  }
}

// --- test probe --------------------------------------------------------------------------------
#if KESTO_DESK_TEST_PROBE_BUILD

void on_probe_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    char* quoted = g_strescape(error != nullptr ? error->message : "unknown", nullptr);
    probe_write(*shell, std::string(R"({"event":"page","probe_error":")") + quoted + "\"}");
    g_free(quoted);
    g_clear_error(&error);
    return;
  }
  char* text = jsc_value_to_string(value);
  probe_write(*shell, text);
  g_free(text);
  g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED || shell->probe_path.empty() || shell->probe_ran) return;
  shell->probe_ran = true;
  webkit_web_view_call_async_javascript_function(view, PROBE_SCRIPT, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_probe_done, shell);
}
#endif

// --- window and application --------------------------------------------------------------------

WebKitWebView* create_web_view(Shell& shell) {
  char* data_dir = g_build_filename(g_get_user_data_dir(), "kestodesk", nullptr);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), "kestodesk", nullptr);
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
  g_free(data_dir);
  g_free(cache_dir);
  auto context = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));

  webkit_web_context_register_uri_scheme(context.get(), SCHEME, serve_embedded, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // Secure: the page is a secure context. CORS-enabled: the page may call the backend on
  // http://127.0.0.1:<port>, which allows the origin kesto://localhost.
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserScript* bridge =
      webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content.get(), "script-message-with-reply-received::kesto",
                   G_CALLBACK(on_bridge_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                         BRIDGE_HANDLER, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), nullptr));
  // Media streams (the microphone of the voice input) are off by default in WebKitGTK.
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
#if KESTO_DESK_TEST_PROBE_BUILD
  // The test machine has no microphone: WebKit's stand-in devices let the probe reach the
  // permission request.
  if (!shell.probe_path.empty()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
#if KESTO_DESK_TEST_PROBE_BUILD
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
#endif
  return view;
}

void create_window(Shell& shell) {
  GtkWidget* window = gtk_application_window_new(shell.app);
  gtk_widget_set_name(window, WINDOW_LABEL);
  gtk_window_set_role(GTK_WINDOW(window), WINDOW_LABEL);
  gtk_window_set_title(GTK_WINDOW(window), WINDOW_TITLE);
  gtk_window_set_icon_name(GTK_WINDOW(window), ICON_NAME);
  gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);

  WebKitWebView* view = create_web_view(shell);
  // The minimum applies to the content, so the window cannot be made smaller than 900 x 600.
  gtk_widget_set_size_request(GTK_WIDGET(view), MIN_WIDTH, MIN_HEIGHT);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  shell.window = window;
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&shell.window));
  webkit_web_view_load_uri(view, ENTRY_URI);
  gtk_widget_show_all(window);
}

// The backend could not be started: the shell ends with the reason on its standard error.
void fail_activation(Shell& shell, GApplication* app, const std::string& reason) {
  std::fprintf(stderr, "kestodesk: cannot start the backend: %s\n", reason.c_str());
  shell.exit_status = 1;
  if (shell.window != nullptr) gtk_widget_destroy(shell.window);
  g_application_quit(app);
}

void on_activate(GApplication* app, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Nothing may unwind through GTK's C frames: every failure ends here.
  try {
    if (shell->window != nullptr) {
      // A second launch handed over: bring the window back and give it the focus.
      gtk_window_deiconify(GTK_WINDOW(shell->window));
      gtk_window_present(GTK_WINDOW(shell->window));
      probe_write(*shell, R"({"event":"activate"})");
      return;
    }
    if (shell->exit_status != 0) return;
    create_window(*shell);
    std::string paths_error;
    const auto paths = current_sidecar_paths(paths_error);
    std::optional<std::string> error =
        paths ? start_sidecar(shell->backend, *paths) : std::optional<std::string>(paths_error);
    if (error) fail_activation(*shell, app, *error);
  } catch (const std::exception& e) {
    fail_activation(*shell, app, e.what());
  } catch (...) {
    fail_activation(*shell, app, "unknown error");
  }
}

void on_shutdown(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  try {
    stop_sidecar(*shell->backend);
  } catch (...) {
    std::fprintf(stderr, "kestodesk: could not stop the backend\n");
  }
}

gboolean on_quit_signal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  g_application_quit(G_APPLICATION(shell->app));
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication*, gpointer data) {
  // Runs in the primary instance only. An interrupt or termination of the shell ends it the
  // ordinary way, so the backend is stopped too.
  g_unix_signal_add(SIGINT, on_quit_signal, data);
  g_unix_signal_add(SIGTERM, on_quit_signal, data);
  g_unix_signal_add(SIGHUP, on_quit_signal, data);
  gtk_window_set_default_icon_name(ICON_NAME);
}

}  // namespace

int run_shell(int argc, char** argv) {
  g_set_prgname("kestodesk");
  g_set_application_name(WINDOW_TITLE);
  Shell shell;
#if KESTO_DESK_TEST_PROBE_BUILD
  if (const char* probe = g_getenv(PROBE_ENV); probe != nullptr && *probe != '\0') {
    shell.probe_path = probe;
  }
#endif
  // Registering on the session bus is the single-instance rule: when an instance already runs,
  // run() activates it and returns without emitting "startup" here, so no window and no backend.
  shell.app = gtk_application_new(APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), &shell);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
  g_signal_connect(shell.app, "shutdown", G_CALLBACK(on_shutdown), &shell);
  // Arguments are not ours to interpret; only the program name is passed on.
  const int status = g_application_run(G_APPLICATION(shell.app), argc > 0 ? 1 : 0, argv);
  g_object_unref(shell.app);
  return status != 0 ? status : shell.exit_status;
}

}  // namespace kesto::desktop
