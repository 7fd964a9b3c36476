// Keeps the process's exit handlers from destroying what a save on another thread still uses
// (cereal's class-version table among it): a Python thread can go on saving while the
// interpreter exits.
#pragma once

namespace zorvik::coverage
{
// While one exists, the exit handlers wait; once they have started, making one blocks until the
// process has ended.
class save_in_progress
{
public:
    save_in_progress();
    ~save_in_progress();
    save_in_progress(const save_in_progress&)            = delete;
    save_in_progress& operator=(const save_in_progress&) = delete;
};
}  // namespace zorvik::coverage
