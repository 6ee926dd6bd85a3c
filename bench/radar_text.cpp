// The radar's html_to_text over a 5 MB page, beside Python's html.parser collecting the same
// page's text (handle_data pieces joined), and the ratio. Both read the page already in memory.
//
// Usage: qir_radar_text_bench [megabytes] (default 5).
#include "intelligence/radar.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A page of news items with markup, scripts, styles and non-ASCII text.
std::string page(double megabytes) {
    std::string html = "<!doctype html><html><head><title>News</title><style>p { color: red; }</style></head><body>";
    for (int n = 0; html.size() < megabytes * 1e6; ++n)
        html += fmt::format("<div class=\"item\" id=\"i{0}\"><h2><a href=\"/story/{0}\">Story {0}: Größe &amp; Preis</a></h2>"
                            "<p>Prices at <b>Rival Co</b> rose by {1}% this week, said the café's owner.</p>"
                            "<script>track({0}, '<b>not text</b>');</script></div>\n",
                            n, n % 17);
    return html + "</body></html>";
}

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 5.0;
    const std::string html = page(megabytes);
    const double mb = static_cast<double>(html.size()) / 1e6;

    auto start = Clock::now();
    const std::string text = qir::radar::html_to_text(html);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();

    auto file = std::filesystem::temp_directory_path() / fmt::format("radar-page-{}.html", ::getpid());
    std::ofstream(file) << html;
    const std::string script =
        "import sys,time\n"
        "from html.parser import HTMLParser\n"
        "class P(HTMLParser):\n"
        "  def __init__(s): super().__init__(); s.out=[]\n"
        "  def handle_data(s,d): s.out.append(d)\n"
        "html=open(sys.argv[1],encoding='utf-8').read()\n"
        "t=time.perf_counter()\n"
        "p=P(); p.feed(html); p.close(); text=' '.join(''.join(p.out).split())\n"
        "print(time.perf_counter()-t)\n";
    std::string command = fmt::format("/usr/bin/python3 -c \"{}\" {}", script, file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[128] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe);
    if (pipe) ::pclose(pipe);
    std::filesystem::remove(file);
    double python = 0;
    if (!read || std::sscanf(line, "%lf", &python) != 1) return 1;

    fmt::print("page: {:.1f} MB, text kept: {} bytes\n", mb, text.size());
    fmt::print("html_to_text: {:.1f} MB/s ({:.3f} s)\n", mb / ours, ours);
    fmt::print("python html.parser: {:.1f} MB/s ({:.3f} s)\n", mb / python, python);
    fmt::print("ratio (ours / python): {:.1f}\n", python / ours);
}
