/*
 * Writes metrics as text by appending to one string, text_, which Take then moves out. Family
 * writes a HELP and a TYPE line, then Sample adds lines under the family's name, each begun by
 * Start with the name and labels. The caller keeps that order, with a family's samples together
 * after its header. Gauge and Counter do both steps for a single unlabelled integer.
 */
#include "admin/prometheus.h"

#include <cmath>
#include <cstdio>

namespace korvane::admin {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // 17 significant digits are enough to read back the same double, at the cost of 0.1 showing as
  // 0.10000000000000001; the longest result is 24 characters.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

void PrometheusText::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  // HELP text escapes only backslash and line feed.
  for (const char c : help) {
    if (c == '\\') {
      text_ += "\\\\";
    } else if (c == '\n') {
      text_ += "\\n";
    } else {
      text_ += c;
    }
  }
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void PrometheusText::Start(std::string_view name, const Labels& labels) {
  text_ += name;
  // Without labels the braces are left out: name 5, against name{le="1"} 5.
  if (!labels.empty()) {
    text_ += '{';
    bool first = true;
    for (const auto& [key, value] : labels) {
      if (!first) text_ += ',';
      first = false;
      text_ += key;
      text_ += "=\"";
      text_ += EscapeLabelValue(value);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
}

void PrometheusText::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  Start(name, labels);
  // Integers do not pass through double, so counts above 2^53 keep their last digits.
  text_ += std::to_string(value);
  text_ += '\n';
}

void PrometheusText::Sample(std::string_view name, const Labels& labels, double value) {
  Start(name, labels);
  text_ += FormatValue(value);
  text_ += '\n';
}

void PrometheusText::Gauge(std::string_view name, std::string_view help, uint64_t value) {
  Family(name, "gauge", help);
  Sample(name, value);
}

void PrometheusText::Counter(std::string_view name, std::string_view help, uint64_t value) {
  Family(name, "counter", help);
  Sample(name, value);
}

}  // namespace korvane::admin
