// The Prometheus text exposition format (0.0.4), written here and nowhere else: families with their
// HELP and TYPE lines, samples with escaped label values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::admin {

constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class PrometheusText {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  // type: "counter", "gauge" or "histogram". Every sample of the family follows.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, uint64_t value) { Sample(name, {}, value); }

  // A whole family of one unlabelled sample.
  void Gauge(std::string_view name, std::string_view help, uint64_t value);
  void Counter(std::string_view name, std::string_view help, uint64_t value);

  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  void Start(std::string_view name, const Labels& labels);
  std::string text_;
};

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A sample value: integers exactly, "+Inf", "-Inf" and "NaN" by name.
std::string FormatValue(double value);

}  // namespace korvane::admin
