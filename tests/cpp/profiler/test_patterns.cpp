// The profiler's pattern matcher keeps the egrep grammar of std::regex, which it replaced and
// which serves here as the reference on ordinary patterns and names, and it needs neither stack
// nor time beyond what the sizes of name and pattern allow.
#include "fresh_process.hpp"
#include "pyprofile_patterns.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <memory>
#include <utility>
#include <thread>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using pyzorvik::pyprofile::compile_patterns;
using pyzorvik::pyprofile::find_matching;
using pyzorvik::pyprofile::strset_t;

namespace
{
const std::vector<std::string> kPatterns = {
    // the three default patterns
    "^<.*>$", "(encoder|decoder|threading).py$",
    // anchors and search anywhere
    "run", "^run$", "^run", "run$", "^$", "",
    // alternation, also by newline, inside groups too
    "a|b", "^main$\nhelper", "^(get\nset)_", "x|^run_",
    // classes
    "[^a-z]", "[]x]", "[^]x]", "[a\\]",
    // a ']' first in brackets is a member, also before what is read differently outside them
    "[]a\\]", "[^]a\\]", "[][:digit:]]", "[^][:digit:]]", "[]\n]",
    "[.]py$", "\\.py$", "[[:alpha:]]+[[:digit:]]{2,3}$",
    "^[[:upper:]][[:lower:]]*$", "[[:space:]]", "[\n]", "[[.a.]x]", "[[=a=]]", "[a-c-]",
    // repeats
    "x{2}", "^ab?c+d*$", "a{2,}", "^(ab){1,2}$", "^.{4}$", "^/srv/.*[.]py$", "(a|aa)*c",
    // many states for the matcher to build as it goes
    "(a|b)*a(a|b){20}c",
};

const std::vector<std::string> kNames = {
    "", "run", "run_all", "rerun", "main", "helper", "get_value", "set_", "<module>", "<listcomp>",
    "/usr/lib/python3/json/encoder.py", "/src/threading.py", "/src/threading_tools.py",
    "/src/decoderXpy", "/srv/app/x.py", "/srv/app/x.pyc", "abc", "ac", "abbcdd", "abab", "xx",
    "a\\b", "x]", "]", "\\", "7", "a.b", "a-b", "A b", "Name12", "Name1234", "Upper", "line\nbreak",
    "<multi\nline>",
    "caf\xc3\xa9", "<\xff>", "aaaaaaaaaaaaaaaaaaaa",
    "abaabbbababbaabbabababbbac", "abaabbbababbaabbabababbbabc",
};

bool reference_search(const std::string& _pattern, const std::string& _name)
{
    return std::regex_search(_name, std::regex{ _pattern, std::regex::egrep });
}

bool matches(const std::string& _pattern, std::string_view _name)
{
    return find_matching(strset_t{ _pattern }, _name);
}

// Runs `_work` in a thread whose whole stack is `_size` bytes.
void run_with_stack(size_t _size, std::function<void()> _work)
{
    pthread_attr_t _attr;
    pthread_attr_init(&_attr);
    ASSERT_EQ(pthread_attr_setstacksize(&_attr, _size), 0);
    pthread_t _thread;
    auto      _body = [](void* _arg) -> void* {
        (*static_cast<std::function<void()>*>(_arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&_thread, &_attr, _body, &_work), 0);
    pthread_join(_thread, nullptr);
    pthread_attr_destroy(&_attr);
}
}  // namespace

TEST(PatternTest, SameResultsAsThePosixEngineOnOrdinaryPatterns)
{
    for(const auto& _pattern : kPatterns)
        for(const auto& _name : kNames)
            EXPECT_EQ(matches(_pattern, _name), reference_search(_pattern, _name))
                << "pattern '" << _pattern << "' on name '" << _name << "'";
}

TEST(PatternTest, ThreadsMatchingAtOnceGetTheSameResults)
{
    auto _all_results = [] {
        std::vector<bool> _results;
        for(const auto& _pattern : kPatterns)
            for(const auto& _name : kNames)
                _results.push_back(matches(_pattern, _name));
        return _results;
    };
    const auto               _expected = _all_results();
    std::vector<std::thread> _threads;
    std::vector<int>         _same(4, 0);
    for(size_t i = 0; i < _same.size(); ++i)
        _threads.emplace_back([&, i] { _same[i] = _all_results() == _expected; });
    for(auto& _thread : _threads) _thread.join();
    EXPECT_EQ(_same, std::vector<int>(_same.size(), 1));
}

TEST(PatternTest, AnyPatternOfTheSetMatches)
{
    EXPECT_TRUE(find_matching(strset_t{ "^x$", "run" }, "rerun"));
    EXPECT_FALSE(find_matching(strset_t{ "^x$", "^run$" }, "rerun"));
    EXPECT_FALSE(find_matching(strset_t{}, "run"));
}

TEST(PatternTest, ListsOfPatternsMatchAsTheirPatternsOneByOne)
{
    // Lists of every size from the table, rotated so that each pattern leads some list.
    for(size_t _start = 0; _start < kPatterns.size(); ++_start)
        for(size_t _size : { size_t{ 2 }, size_t{ 5 }, kPatterns.size() })
        {
            strset_t _list;
            for(size_t _i = 0; _i < _size; ++_i) _list.insert(kPatterns[(_start + _i) % kPatterns.size()]);
            for(const auto& _name : kNames)
            {
                bool _any = false;
                for(const auto& _pattern : _list) _any = _any || matches(_pattern, _name);
                EXPECT_EQ(find_matching(_list, _name), _any) << _start << " " << _size << " " << _name;
            }
        }
}

TEST(PatternTest, InvalidPatternsThrowTheEngineMessageEveryTime)
{
    for(const std::string _pattern : { "(unbalanced", "a)", "[z-a]", "*a", "[[:nope:]]", "[[:alpha", "\\",
                                       // brackets left open, a ']' first being a member
                                       "[", "[a", "[^a", "[]", "[^]", "[]a" })
    {
        EXPECT_THROW(reference_search(_pattern, "a"), std::regex_error) << _pattern;
        EXPECT_THROW(matches(_pattern, "a"), std::runtime_error) << _pattern;
    }
    for(int _i = 0; _i < 2; ++_i)
    {
        try
        {
            matches("(unbalanced", "a");
            ADD_FAILURE() << "no error";
        } catch(const std::runtime_error& _err)
        {
            EXPECT_STREQ(_err.what(), "missing ): (unbalanced");
        }
    }
    // Collating elements by name are not supported.
    EXPECT_THROW(matches("[[.hyphen.]]", "-"), std::runtime_error);
    // Beyond the engine's limits.
    EXPECT_THROW(matches("a{1001}", "a"), std::runtime_error);
    EXPECT_THROW(matches(std::string(2'000'000, 'x'), "a"), std::runtime_error);
    for(const auto& _valid : { "^x", "a" })
        EXPECT_THROW(find_matching(strset_t{ _valid, "(unbalanced" }, "b"), std::runtime_error) << _valid;
}

// The sets {"a", "(unbalanced", ...} in both iteration orders.
std::pair<strset_t, strset_t> in_two_orders(const std::vector<std::string>& _patterns)
{
    strset_t _few_buckets, _many_buckets;
    _many_buckets.reserve(4096);
    for(const auto& _pattern : _patterns) _few_buckets.insert(_pattern);
    for(auto _itr = _patterns.rbegin(); _itr != _patterns.rend(); ++_itr) _many_buckets.insert(*_itr);
    return { _few_buckets, _many_buckets };
}

std::vector<std::string> iteration_order(const strset_t& _set) { return { _set.begin(), _set.end() }; }

std::string error_of(const strset_t& _set, std::string_view _name)
{
    try
    {
        find_matching(_set, _name);
    } catch(const std::runtime_error& _err)
    {
        return _err.what();
    }
    return "no error";
}

TEST(PatternTest, AnInvalidPatternRaisesTheSameErrorWhereverTheSetPutsIt)
{
    std::vector<std::string> _patterns;
    for(int _i = 0; _i < 40; ++_i) _patterns.push_back("^name_" + std::to_string(_i) + "$");
    _patterns.insert(_patterns.begin() + 20, "(unbalanced");
    _patterns.insert(_patterns.begin() + 5, "a)");
    auto [_one, _other] = in_two_orders(_patterns);
    ASSERT_NE(iteration_order(_one), iteration_order(_other));
    // a name that a valid pattern matches too; the first invalid one in sorted order speaks
    for(const auto* _set : { &_one, &_other })
        for(const auto& _name : { "name_3", "a", "b" })
            EXPECT_EQ(error_of(*_set, _name), "missing ): (unbalanced") << _name;
    EXPECT_EQ(error_of(strset_t{ "(", "^a$" }, "a"), error_of(strset_t{ "^a$", "(" }, "a"));
}

TEST(PatternTest, EqualSetsInAnyOrderShareOneCompiledList)
{
    std::vector<std::string> _patterns;
    for(int _i = 0; _i < 600; ++_i) _patterns.push_back("^shared_" + std::to_string(_i) + "$");
    auto [_one, _other] = in_two_orders(_patterns);
    ASSERT_NE(iteration_order(_one), iteration_order(_other));
    EXPECT_EQ(compile_patterns(_one), compile_patterns(_other));
}

// `_count` patterns no other list has.
strset_t fresh_patterns(size_t _count, const std::string& _tag)
{
    strset_t _set;
    for(size_t _i = 0; _i < _count; ++_i) _set.insert("^" + _tag + "_" + std::to_string(_i) + "$");
    return _set;
}

TEST(PatternTest, TheTableDropsListsNoOneHoldsPastItsBound)
{
    support_test::expect_in_fresh_process([] {
        const size_t _bound = pyzorvik::pyprofile::pattern_table_bound;
        bool         _ok    = true;
        auto         _check = [&_ok](bool _value) { _ok = _ok && _value; };
        // Lists no one holds stay up to the bound...
        std::weak_ptr<const pyzorvik::pyprofile::pattern_list> _first = compile_patterns(
            fresh_patterns(_bound - 24, "first"));
        _check(compile_patterns(fresh_patterns(24, "second")) != nullptr);
        _check(!_first.expired());
        // ...and go as soon as a new list would pass it.
        _check(compile_patterns(fresh_patterns(1, "third")) != nullptr);
        _check(_first.expired());

        // Lists in use, together beyond the bound, stay: their equals compile nothing again.
        const auto _one      = fresh_patterns(600, "one");
        const auto _other    = fresh_patterns(600, "other");
        auto       _held_one = compile_patterns(_one);
        auto       _held_other = compile_patterns(_other);
        for(int _i = 0; _i < 3; ++_i)
        {
            _check(compile_patterns(fresh_patterns(10, "more" + std::to_string(_i))) != nullptr);
            _check(compile_patterns(_one) == _held_one && compile_patterns(_other) == _held_other);
        }
        return _ok;
    });
}

TEST(PatternTest, LongNamesAndDeepPatternsFitInSmallStacks)
{
    support_test::expect_in_fresh_process([] {
        bool _results[5] = {};
        run_with_stack(64 * 1024, [&] {
            const std::string _long_pseudo = "<" + std::string(50'000, 'x') + ">";
            std::string       _long_path   = "/srv/";
            while(_long_path.size() < 50'000) _long_path += "dir/";
            _results[0] = matches("^<.*>$", _long_pseudo);
            _results[1] = !matches("^/srv/.*[.]py$", _long_path + "x.txt");
            _results[2] = matches("^/srv/.*[.]py$", _long_path + "x.py");
            _results[3] = !matches("(a|aa)*c", std::string(50'000, 'a'));
            const auto _deep = std::string(30'000, '(') + "x" + std::string(30'000, ')');
            try
            {
                _results[4] = matches(_deep, "axb");
            } catch(const std::runtime_error&)
            {
                _results[4] = true;  // beyond the engine's limits is a clear error too
            }
        });
        return _results[0] && _results[1] && _results[2] && _results[3] && _results[4];
    });
}
