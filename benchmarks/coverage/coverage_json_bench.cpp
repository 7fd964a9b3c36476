// Parses a coverage file with rapidjson alone, then writes the parsed document back with the
// same pretty layout. Prints one JSON line: seconds and peak memory above the starting resident
// size for each step, and whether the written text equals the file.
//
//     coverage-json-bench FILE
// NaN and infinities written as tokens, as the coverage writer does.
#define RAPIDJSON_WRITE_DEFAULT_FLAGS kWriteNanAndInfFlag
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
long status_kib(const char* _field)
{
    std::ifstream _status{ "/proc/self/status" };
    std::string   _line{};
    while(std::getline(_status, _line))
        if(_line.rfind(_field, 0) == 0) return std::stol(_line.substr(std::string{ _field }.size()));
    return 0;
}

// Starts a peak-memory window: the high-water mark is reset to the current resident size.
long reset_peak()
{
    std::ofstream{ "/proc/self/clear_refs" } << "5";
    return status_kib("VmRSS:");
}

double peak_mib_since(long _start_kib) { return (status_kib("VmHWM:") - _start_kib) / 1024.0; }

template <typename FuncT>
double seconds(FuncT&& _func)
{
    auto _begin = std::chrono::steady_clock::now();
    _func();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _begin).count();
}
}  // namespace

int main(int argc, char** argv)
{
    if(argc != 2)
    {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    constexpr unsigned _parse_flags =
        rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag;

    rapidjson::Document _doc{};
    std::string         _file_text{};
    auto                _parse_start = reset_peak();
    auto                _parse_s     = seconds([&] {
        std::ifstream _ifs{ argv[1], std::ios::binary | std::ios::ate };
        _file_text.resize(static_cast<size_t>(_ifs.tellg()));
        _ifs.seekg(0);
        _ifs.read(_file_text.data(), static_cast<std::streamsize>(_file_text.size()));
        _doc.Parse<_parse_flags>(_file_text.data(), _file_text.size());
    });
    auto _parse_peak = peak_mib_since(_parse_start);
    if(_doc.HasParseError()) return 1;

    rapidjson::StringBuffer _buffer{};
    auto                    _write_start = reset_peak();
    auto                    _write_s     = seconds([&] {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> _writer{ _buffer };
        _writer.SetIndent(' ', 1);
        _writer.SetMaxDecimalPlaces(16);
        _doc.Accept(_writer);
        std::ofstream{ std::string{ argv[1] } + ".rapidjson" } << _buffer.GetString() << "\n";
    });
    auto _write_peak = peak_mib_since(_write_start);

    std::remove((std::string{ argv[1] } + ".rapidjson").c_str());
    bool _same = _file_text == std::string{ _buffer.GetString() } + "\n";
    printf("{\"parse_s\": %.6f, \"parse_peak_mib\": %.1f, \"write_s\": %.6f, "
           "\"write_peak_mib\": %.1f, \"same_text\": %s}\n",
           _parse_s, _parse_peak, _write_s, _write_peak, _same ? "true" : "false");
    return 0;
}
