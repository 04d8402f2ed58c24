// Rendering typical formatted messages (HTML bodies with links, mentions, code and lists, and plain
// bodies) as the timeline mapping does for every item. Run build/bench/content/render_bench by hand.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "content/body_render.h"

namespace {

// Measures the rendering of message bodies by calling render_html_body directly on 10,000 prepared
// messages. corpus() makes pairs of a plain body and an optional HTML body outside the timed loop,
// and each round renders all of them for the same user id.
std::vector<std::pair<std::string, std::optional<std::string>>> corpus() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (int i = 0; i < 10000; ++i) {
        const std::string n = std::to_string(i);
        // Four shapes in turn, 2,500 of each: plain text with a link, HTML with a mention and a
        // list, a plain reply with a quoted line, and HTML with an old reply block and code.
        switch (i % 4) {
            case 0:
                out.push_back(
                    {"Привет, как дела с задачей " + n + "? Смотри https://example.org/issues/" + n, std::nullopt});
                break;
            case 1:
                out.push_back({"**x**", "<p>Сделал <b>миграцию</b> " + n +
                                            ", см. <a href=\"https://matrix.to/#/@me:example.org\">Me</a> "
                                            "и <code>make test</code></p><ul><li>первое</li><li>второе</li></ul>"});
                break;
            case 2:
                // There is no HTML here, so the quoted line and the mention of the user have to be
                // found in the plain text.
                out.push_back({"> <@a:example.org> вопрос\n\nответ " + n + " для @me:example.org", std::nullopt});
                break;
            default:
                out.push_back(
                    {"code",
                     "<mx-reply><blockquote>старое</blockquote></mx-reply><pre><code>fn main() {}\n</code></pre>"
                     "<p>Готово &amp; залито: <a href=\"https://git.example.org/r/" +
                         n + "\">ссылка</a></p>"});
                break;
        }
    }
    return out;
}

void BM_RenderTenThousandMessages(benchmark::State& state) {
    const auto messages = corpus();
    for (auto _ : state) {
        for (const auto& [plain, html] : messages) {
            auto body = kivo::content::render_html_body(plain, html, "@me:example.org");
            benchmark::DoNotOptimize(body);
        }
    }
    // Counts messages rather than rounds, so the report gives messages per second: 3 rounds count
    // as 30,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
}
BENCHMARK(BM_RenderTenThousandMessages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
