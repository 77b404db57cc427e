// Commands for the Ollama model runtime, an outside program found on PATH.
#pragma once

#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::llm_server {

// Sends a named event with its payload to the page. Failures are the sink's own.
using EventSink = std::function<void(const std::string& name, const ojson& payload)>;

inline constexpr const char* kOllamaDownloadUrl = "https://ollama.com/download";

// Always "ollama"; logs a line when "which" cannot find it.
std::string get_ollama_bin();

// Launches "ollama serve" and answers at once.
Result<ojson> start_ollama();

// Opens the download page in the browser; always answers "success": false.
ojson install_ollama();

// Runs "ollama pull <model>", sending "ollama-progress" for each output line.
Result<ojson> pull_model(const std::string& model, const EventSink& emit);

}  // namespace qm::llm_server
