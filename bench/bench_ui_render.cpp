// The window's transcript rendering: a 2,000-item page rendered by the chat's own React components
// in a real WebKit view, against the same texts inserted into the DOM by hand in the same page. Both
// sides are timed inside the page (performance.now around the insertion and a forced layout), so
// the ratio is what the components cost over the bare DOM work. Needs an X display (the test
// wrapper's Xvfb); without one it says so and measures nothing.
#include "ratio_report.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

constexpr int kItems = 2000;

// The build bundles the page next to the bench program, so no path is compiled in.
std::filesystem::path page_path()
{
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return program.parent_path() / "render-page" / "render_bench.html";
}

// One offscreen view holding the bench page, driven from this (the main) thread only.
class BenchPage {
public:
    bool open()
    {
        m_window = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(m_window), 1200, 900);
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            if (event == WEBKIT_LOAD_FINISHED)
                static_cast<BenchPage*>(self)->m_loaded = true;
        }), this);
        gchar* uri = g_filename_to_uri(page_path().c_str(), nullptr, nullptr);
        webkit_web_view_load_uri(m_view, uri);
        g_free(uri);
        if (!spin_until([this] { return m_loaded; }))
            return false;
        // The script is deferred: wait until it has installed the bench functions.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (auto ready = evaluate("globalThis.benchReady === true ? 1 : 0"); ready && *ready == 1.0)
                return true;
            g_usleep(10000);
        }
        return false;
    }

    ~BenchPage()
    {
        if (m_window != nullptr)
            gtk_widget_destroy(m_window);
    }

    // Runs a script that answers a number; none when it failed.
    std::optional<double> evaluate(const std::string& script)
    {
        struct Pending {
            bool done = false;
            std::optional<double> value;
        } pending;
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Pending*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value != nullptr && jsc_value_is_number(value))
                    out->value = jsc_value_to_double(value);
                if (error != nullptr) {
                    std::fprintf(stderr, "bench page script failed: %s\n", error->message);
                    g_error_free(error);
                }
                if (value != nullptr)
                    g_object_unref(value);
                out->done = true;
            },
            &pending);
        if (!spin_until([&pending] { return pending.done; }))
            return std::nullopt;
        return pending.value;
    }

private:
    template <typename Condition>
    static bool spin_until(Condition condition)
    {
        const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        while (!condition()) {
            if (g_get_monotonic_time() > deadline)
                return false;
            g_main_context_iteration(nullptr, TRUE);
        }
        return true;
    }

    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_loaded = false;
};

BenchPage* g_page = nullptr;

void run_in_page(benchmark::State& state, const char* function)
{
    const std::string script = std::string(function) + "(" + std::to_string(kItems) + ")";
    for (auto _ : state) {
        auto milliseconds = g_page->evaluate(script);
        if (!milliseconds) {
            state.SkipWithError("the bench page did not answer");
            return;
        }
        state.SetIterationTime(*milliseconds / 1000.0);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_TranscriptComponents(benchmark::State& state) { run_in_page(state, "benchRender"); }
void BM_BareDomInsertion(benchmark::State& state) { run_in_page(state, "benchBare"); }

BENCHMARK(BM_TranscriptComponents)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDomInsertion)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!gtk_init_check(nullptr, nullptr)) {
        std::puts("bench_ui_render: no X display, nothing measured");
        return 0;
    }
    BenchPage page;
    if (!page.open()) {
        std::fputs("bench_ui_render: the bench page did not load\n", stderr);
        return 1;
    }
    g_page = &page;
    kestrovin_bench::RatioReporter reporter;
    if (!kestrovin_bench::run_benchmarks(argc, argv, reporter))
        return 1;
    reporter.print_ratio("transcript components over bare DOM insertion (2,000 items)", "BM_TranscriptComponents/manual_time",
        "BM_BareDomInsertion/manual_time", kestrovin_bench::Clock::real);
    g_page = nullptr;
    return 0;
}
