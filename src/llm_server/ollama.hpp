// Commands for the Ollama model runtime, an outside program found on PATH.
#pragma once

#include <string>

#include "core/call.hpp"

namespace qm::llm_server {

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
