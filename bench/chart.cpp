// The run as a picture: an SVG file written by hand (no plotting library),
// the medians of the rounds. Top: ring throughput against block size, the
// library beside the machine's limits and iceoryx, for the forms that copy or
// make every byte; below it the zero-copy hand-over that writes only a
// block's stamp, ours beside iceoryx's in place, in blocks per second (its
// cost is per block, whatever the size); then TCP bulk beside its limit and
// its peers, and the Python consumer beside the C++ one; last latency
// percentiles (p50 solid, p99 light) on a logarithmic scale. A figure the run
// did not take is left out.
#include "report.h"

#include "bench_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace qzb {
namespace {

constexpr int kWidth = 1000;
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                    "#9467bd", "#8c564b", "#e377c2", "#7f7f7f"};

double Median(const std::map<std::string, Quantity>& q, const std::string& key) {
  const auto it = q.find(key);
  if (it == q.end()) return std::nan("");
  const Summary s = Summarize(it->second.rounds);
  return s.count ? s.median : std::nan("");
}

// The median over rounds of a / b, each ratio within one round, as a note.
std::string ShareNote(const std::map<std::string, Quantity>& q, const std::string& a,
                      const std::string& b) {
  const auto x = q.find(a), y = q.find(b);
  if (x == q.end() || y == q.end()) return "";
  std::vector<double> r;
  for (size_t i = 0; i < x->second.rounds.size() && i < y->second.rounds.size(); ++i)
    if (std::isfinite(x->second.rounds[i]) && std::isfinite(y->second.rounds[i]) &&
        y->second.rounds[i] > 0)
      r.push_back(x->second.rounds[i] / y->second.rounds[i]);
  const Summary s = Summarize(r);
  if (s.count == 0) return "";
  char b2[64];
  std::snprintf(b2, sizeof b2, "  (%.2fx the C++ one)", s.median);
  return b2;
}

std::string Esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<')
      o += "&lt;";
    else if (c == '>')
      o += "&gt;";
    else if (c == '&')
      o += "&amp;";
    else
      o += c;
  }
  return o;
}

// Fixed decimals, and significant digits.
std::string Fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}
std::string Sig(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*g", digits, v);
  return b;
}

struct Svg {
  std::string body;
  void Text(double x, double y, const std::string& t, const char* anchor = "start", int size = 12,
            const char* weight = "normal") {
    body += Cat("<text x=\"", Fixed(x, 1), "\" y=\"", Fixed(y, 1), "\" font-size=\"",
                std::to_string(size), "\" text-anchor=\"", anchor, "\" font-weight=\"", weight,
                "\">", Esc(t), "</text>\n");
  }
  void Line(double x1, double y1, double x2, double y2, const char* colour, double w = 1) {
    body += Cat("<line x1=\"", Fixed(x1, 1), "\" y1=\"", Fixed(y1, 1), "\" x2=\"", Fixed(x2, 1),
                "\" y2=\"", Fixed(y2, 1), "\" stroke=\"", colour, "\" stroke-width=\"", Fixed(w, 1),
                "\"/>\n");
  }
  void Rect(double x, double y, double w, double h, const char* colour, double opacity = 1) {
    body += Cat("<rect x=\"", Fixed(x, 1), "\" y=\"", Fixed(y, 1), "\" width=\"",
                Fixed(std::max(w, 0.0), 1), "\" height=\"", Fixed(std::max(h, 0.0), 1),
                "\" fill=\"", colour, "\" fill-opacity=\"", Fixed(opacity, 2), "\"/>\n");
  }
  void Circle(double x, double y, const char* colour) {
    body += Cat("<circle cx=\"", Fixed(x, 1), "\" cy=\"", Fixed(y, 1), "\" r=\"4\" fill=\"", colour,
                "\"/>\n");
  }
  void Polyline(const std::vector<std::pair<double, double>>& pts, const char* colour) {
    if (pts.size() < 2) return;
    std::string p;
    for (const auto& [x, y] : pts) p += Cat(Fixed(x, 1), ",", Fixed(y, 1), " ");
    body += Cat("<polyline points=\"", p, "\" fill=\"none\" stroke=\"", colour,
                "\" stroke-width=\"2\"/>\n");
  }
};

// A "nice" upper bound for a linear axis.
double NiceMax(double v) {
  if (!(v > 0)) return 1;
  const double p = std::pow(10, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (v <= m * p) return m * p;
  return 10 * p;
}

struct Series {
  std::string label, suffix;
};

// Panel 1: ring throughput against block size.
double RingPanel(Svg& svg, const std::map<std::string, Quantity>& q, double top) {
  const double left = 80, width = 560, height = 260;
  const char* sizes[] = {"1024", "65536", "1048576", "4194304"};
  const char* names[] = {"1 KiB", "64 KiB", "1 MiB", "4 MiB"};
  const Series series[] = {
      {"library Send", ".lib"},           {"library loan, filled", ".loan"},
      {"iceoryx copy-in", ".iox.copy"},   {"iceoryx filled in place", ".iox.fill"},
      {"spinning ring (limit)", ".spin"}, {"memcpy (limit)", ".memcpy"}};
  double maxV = 0;
  for (const Series& s : series)
    for (const char* b : sizes) {
      const double v = Median(q, Cat("shm.bulk", b, s.suffix));
      if (std::isfinite(v)) maxV = std::max(maxV, v);
    }
  maxV = NiceMax(maxV);
  svg.Text(left, top - 12, "Ring throughput against block size (GB/s, median of rounds)", "start",
           14, "bold");
  svg.Line(left, top, left, top + height, "#000");
  svg.Line(left, top + height, left + width, top + height, "#000");
  for (int t = 0; t <= 5; ++t) {
    const double y = top + height - height * t / 5.0;
    svg.Line(left, y, left + width, y, "#ddd");
    svg.Text(left - 6, y + 4, Fixed(maxV * t / 5.0, 1), "end");
  }
  auto xAt = [&](int i) { return left + 40 + (width - 80) * i / 3.0; };
  for (int i = 0; i < 4; ++i) svg.Text(xAt(i), top + height + 18, names[i], "middle");
  int shown = 0;
  for (size_t k = 0; k < sizeof series / sizeof series[0]; ++k) {
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < 4; ++i) {
      const double v = Median(q, Cat("shm.bulk", sizes[i], series[k].suffix));
      if (std::isfinite(v)) pts.emplace_back(xAt(i), top + height - height * v / maxV);
    }
    if (pts.empty()) continue;
    const char* colour = kColours[k];
    svg.Polyline(pts, colour);
    for (const auto& [x, y] : pts) svg.Circle(x, y, colour);
    const double ly = top + 10 + 20 * shown++;
    svg.Rect(left + width + 20, ly - 9, 14, 10, colour);
    svg.Text(left + width + 40, ly, series[k].label);
  }
  return top + height + 40;
}

// Horizontal bars, one row per entry; `log` for a logarithmic axis.
struct Bar {
  std::string label;
  double value, second; // second: a lighter, longer bar behind (p99), or NaN
  std::string note;
  const char* colour = nullptr; // by the row's place when null
};

double BarPanel(Svg& svg, const std::string& title, const std::string& unit,
                const std::vector<Bar>& bars, double top, bool log) {
  std::vector<Bar> shown;
  for (const Bar& b : bars)
    if (std::isfinite(b.value)) shown.push_back(b);
  if (shown.empty()) return top;
  const double left = 330, width = 520, row = 22;
  double maxV = 0, minV = 1e300;
  for (const Bar& b : shown) {
    maxV = std::max({maxV, b.value, std::isfinite(b.second) ? b.second : 0});
    minV = std::min(minV, b.value);
  }
  const double lo = log ? std::pow(10, std::floor(std::log10(std::max(minV, 1e-3)))) : 0;
  const double hi = log ? std::pow(10, std::ceil(std::log10(maxV))) : NiceMax(maxV);
  auto xOf = [&](double v) {
    if (!log) return left + width * v / hi;
    return left + width * (std::log10(std::max(v, lo)) - std::log10(lo)) /
                      (std::log10(hi) - std::log10(lo));
  };
  svg.Text(80, top - 12, title, "start", 14, "bold");
  const double height = row * static_cast<double>(shown.size());
  if (log) {
    for (double v = lo; v <= hi * 1.0001; v *= 10) {
      svg.Line(xOf(v), top, xOf(v), top + height, "#ddd");
      svg.Text(xOf(v), top + height + 16, Cat(Sig(v, 6), " ", unit), "middle");
    }
  } else {
    for (int t = 0; t <= 5; ++t) {
      const double v = hi * t / 5.0;
      svg.Line(xOf(v), top, xOf(v), top + height, "#ddd");
      svg.Text(xOf(v), top + height + 16, Cat(Sig(v, 2), " ", unit), "middle");
    }
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    const Bar& b = shown[i];
    const double y = top + row * static_cast<double>(i);
    const char* colour = b.colour != nullptr ? b.colour : kColours[i % 8];
    if (std::isfinite(b.second)) svg.Rect(left, y + 3, xOf(b.second) - left, row - 6, colour, 0.3);
    svg.Rect(left, y + 3, xOf(b.value) - left, row - 6, colour);
    svg.Text(left - 8, y + row - 7, b.label, "end");
    const std::string v =
        std::isfinite(b.second) ? Cat(Sig(b.value, 3), " / ", Sig(b.second, 3)) : Sig(b.value, 3);
    svg.Text(std::max(xOf(b.value), std::isfinite(b.second) ? xOf(b.second) : 0) + 6, y + row - 7,
             Cat(v, " ", unit, b.note));
  }
  svg.Line(left, top, left, top + height, "#000");
  return top + height + 50;
}

} // namespace

bool WriteChart(const Report& rep, const std::string& path, const std::string& machine) {
  const auto& q = rep.Quantities();
  Svg svg;
  double y = 60;
  svg.Text(kWidth / 2.0, 24, "qzcomm_bench: the library beside its limits and its peers", "middle",
           16, "bold");
  svg.Text(kWidth / 2.0, 42, machine, "middle", 11);
  if (q.count("shm.bulk65536.lib")) y = RingPanel(svg, q, y + 20) + 20;
  auto m = [&](const char* k) { return Median(q, k); };
  {
    // GB/s of nominal block bytes to millions of blocks a second.
    std::vector<Bar> stamps;
    const size_t sizes[] = {1024, 64 * 1024, 1024 * 1024, 4 * 1024 * 1024};
    const char* names[] = {"1 KiB", "64 KiB", "1 MiB", "4 MiB"};
    for (int i = 0; i < 4; ++i) {
      const std::string k = Cat("shm.bulk", std::to_string(sizes[i]));
      const double perBlock = 1e3 / static_cast<double>(sizes[i]);
      stamps.push_back({Cat(names[i], ", library loan"), Median(q, k + ".loan.stamp") * perBlock,
                        std::nan(""), "", kColours[1]});
      stamps.push_back({Cat(names[i], ", iceoryx in place"),
                        Median(q, k + ".iox.inplace") * perBlock, std::nan(""), "", kColours[3]});
    }
    y = BarPanel(svg,
                 "Zero-copy hand-over, stamp only: loan, write 8 bytes, publish, check them (M "
                 "blocks/s, higher is better)",
                 "M/s", stamps, y + 20, false);
  }
  y = BarPanel(svg, "TCP bulk, client to server (GB/s, higher is better)", "GB/s",
               {{"library, gather", m("tcp.c2s.gather"), std::nan(""), ""},
                {"library, single read", m("tcp.c2s.single"), std::nan(""), ""},
                {"raw blocking pair (limit)", m("tcp.c2s.single.raw"), std::nan(""), ""},
                {"iperf3", m("tcp.iperf3"), std::nan(""), ""},
                {"library, single read, stamped (iperf3's work)", m("tcp.c2s.single.stamped"),
                 std::nan(""), ""},
                {"raw blocking pair, stamped", m("tcp.c2s.stamped.raw"), std::nan(""), ""},
                {"library, stamped, one core", m("tcp.c2s.single.stamped.one"), std::nan(""), ""},
                {"iperf3, one core", m("tcp.iperf3.one"), std::nan(""), ""},
                {"libzmq push/pull", m("tcp.zmq"), std::nan(""), ""}},
               y + 20, false);
  y = BarPanel(svg, "Python consumer beside the C++ one: same producer, same checks (GB/s)", "GB/s",
               {{"ring 64 KiB blocks, C++ consumer", m("py.ring65536.cpp"), std::nan(""), ""},
                {"ring 64 KiB blocks, Python consumer", m("py.ring65536.python"), std::nan(""),
                 ShareNote(q, "py.ring65536.python", "py.ring65536.cpp")},
                {"TCP bulk, C++ server", m("py.tcp.cpp"), std::nan(""), ""},
                {"TCP bulk, Python server", m("py.tcp.python"), std::nan(""),
                 ShareNote(q, "py.tcp.python", "py.tcp.cpp")}},
               y + 20, false);
  y = BarPanel(
      svg, "Latency, p50 (solid) and p99 (light), lower is better", "us",
      {{"TCP 64 B round trip, library", m("tcp.rtt64.lib.p50"), m("tcp.rtt64.lib.p99"), ""},
       {"TCP 64 B round trip, raw (limit)", m("tcp.rtt64.raw.p50"), m("tcp.rtt64.raw.p99"), ""},
       {"TCP 64 B round trip, libzmq", m("tcp.rtt64.zmq.p50"), m("tcp.rtt64.zmq.p99"), ""},
       {"9 clients req/resp, library", m("tcp.rr9.lib.p50"), m("tcp.rr9.lib.p99"), ""},
       {"9 clients req/resp, host threads", m("tcp.rr9.ask.p50"), m("tcp.rr9.ask.p99"), ""},
       {"9 clients req/resp, raw echo (limit)", m("tcp.rr9.raw.p50"), m("tcp.rr9.raw.p99"), ""},
       {"shm 64 B one-way, library", m("shm.lat.lib.p50"), m("shm.lat.lib.p99"), ""},
       {"shm 64 B one-way, spinning (limit)", m("shm.lat.spin.p50"), m("shm.lat.spin.p99"), ""},
       {"shm 64 B one-way, Python consumer", m("py.lat.python.p50"), m("py.lat.python.p99"), ""},
       {"shm after 20 ms idle, library", m("shm.sporadic.lib.p50"), m("shm.sporadic.lib.p99"), ""},
       {"shm after 20 ms idle, futex (limit)", m("shm.sporadic.futex.p50"),
        m("shm.sporadic.futex.p99"), ""}},
      y + 20, true);
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "font-family=\"sans-serif\">\n<rect width=\"100%%\" height=\"100%%\" "
               "fill=\"white\"/>\n%s</svg>\n",
               kWidth, static_cast<int>(y), svg.body.c_str());
  return std::fclose(f) == 0;
}

} // namespace qzb
