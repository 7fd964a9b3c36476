#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

class TestCsv : public testing::Test
{
protected:
    using row_t = std::pair<int, std::string>;

    // Formats `rows` under the shared header into one text, counting the sink calls.
    std::string format(const std::vector<row_t>& rows);

    int m_batches = 0;
};
