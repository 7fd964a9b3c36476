// The call record of the stand-in runtime: fixed-size entries, texts in one growing arena.
#pragma once

#include "zorvik/annotation.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::standin
{
enum class call_kind : uint8_t
{
    init,
    init_tooling,
    finalize,
    set_mpi,
    set_instrumented,
    register_pause_callbacks,
    push_region,
    pop_region,
};

struct text_ref
{
    uint32_t offset = 0;
    uint32_t length = 0;
};

// Ordered so that an entry stays 80 bytes: every region call copies one.
struct entry
{
    call_kind               kind       = call_kind::init;
    bool                    has_notes  = false;
    std::array<uint8_t, 6>  note_types = {};
    uint32_t                thread     = 0;
    text_ref                note_names = {};  // the annotation names, each ended by a NUL
    std::array<int32_t, 5>  note_ints  = {};
    int64_t                 number     = 0;  // bool or int argument, or the region count
    uint64_t                time_ns    = 0;
    uint64_t                address    = 0;   // where the label text was handed over
    text_ref                first      = {};  // mode or label
    text_ref                second     = {};  // program name, or the "file" annotation
};
static_assert(sizeof(entry) == 80);

class record
{
public:
    record();

    void add(entry _entry);
    text_ref store(std::string_view _text);  // caller holds the lock

    std::string      to_json() const;
    size_t           size() const;
    void             clear();
    std::mutex&      lock() { return m_lock; }
    std::string_view text(text_ref _ref) const { return { m_texts.data() + _ref.offset, _ref.length }; }
    const std::vector<entry>& entries() const { return m_entries; }

private:
    mutable std::mutex m_lock;
    std::vector<entry> m_entries;
    std::string        m_texts;
};

record&  get_record();
uint32_t this_thread_index();
uint64_t now_ns();
}  // namespace zorvik::standin
