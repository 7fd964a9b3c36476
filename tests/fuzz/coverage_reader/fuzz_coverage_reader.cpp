#include "read_one.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Files without class versions are common inputs; their warning would flood the output.
    setenv("CEREAL_VERBOSE", "0", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size)
{
    read_and_rewrite(std::string{ reinterpret_cast<const char*>(_data), _size });
    return 0;
}
