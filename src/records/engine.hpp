#pragma once
// Verbose transcription replies of the cloud API and of the local server (read only; every key
// not listed here is skipped).
#include <string>
#include <vector>

struct GroqSegment {
  double start = 0;  // seconds
  double end = 0;
  std::string text;

  friend bool operator==(const GroqSegment&, const GroqSegment&) = default;
};

struct GroqWord {
  std::string word;
  double start = 0;
  double end = 0;

  friend bool operator==(const GroqWord&, const GroqWord&) = default;
};

struct GroqVerboseResponse {
  double duration = 0;  // seconds
  std::vector<GroqSegment> segments;
  std::vector<GroqWord> words;

  friend bool operator==(const GroqVerboseResponse&, const GroqVerboseResponse&) = default;
};

struct LocalSegment {
  double start = 0;
  double end = 0;
  std::string text;

  friend bool operator==(const LocalSegment&, const LocalSegment&) = default;
};

struct LocalVerboseResponse {
  double duration = 0;
  std::vector<LocalSegment> segments;

  friend bool operator==(const LocalVerboseResponse&, const LocalVerboseResponse&) = default;
};
