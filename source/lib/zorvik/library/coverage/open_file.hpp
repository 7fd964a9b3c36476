// A file descriptor owned by one object: closed once, the close checked where it matters.
#pragma once

#include <utility>

#include <unistd.h>

namespace zorvik::coverage
{
class open_file
{
public:
    explicit open_file(int _fd = -1)
    : m_fd{ _fd }
    {}
    ~open_file()
    {
        if(m_fd >= 0) ::close(m_fd);
    }
    open_file(const open_file&)            = delete;
    open_file& operator=(const open_file&) = delete;

    int fd() const { return m_fd; }
    // The descriptor is the caller's from here on.
    int release() { return std::exchange(m_fd, -1); }
    // A failed close can be the first report of a failed write.
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd = -1;
};
}  // namespace zorvik::coverage
