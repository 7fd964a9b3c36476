// Saves and loads against fork and process exit: a fork waits for the file work in progress (so
// that no lock it uses is inherited held), and so do the process's exit handlers (so that what
// a save on another thread still uses, cereal's class-version table among it, is not destroyed
// under it; a Python thread can go on saving while the interpreter exits).
#pragma once

namespace zorvik::coverage
{
// While one exists, a fork and the exit handlers wait. Once the exit handlers have started,
// making one on another thread blocks until the process has ended; on the thread that runs them
// it is made without waiting and says so.
class file_work_in_progress
{
public:
    file_work_in_progress();
    ~file_work_in_progress();
    file_work_in_progress(const file_work_in_progress&)            = delete;
    file_work_in_progress& operator=(const file_work_in_progress&) = delete;

    // The calling thread is running the process's exit handlers: the process-wide objects a save
    // uses may be gone already.
    bool process_exiting() const { return !m_shared; }

private:
    bool m_shared = false;
};
}  // namespace zorvik::coverage
