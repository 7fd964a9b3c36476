/*
 * Streams text into a file descriptor through a 1 MiB buffer, then forces it to disk.
 * write_and_flush wraps the descriptor in file_output and lets the caller fill the stream. It then
 * flushes the last partial block and calls fsync, turning the first write error kept in
 * file_output back into errno.
 */
#include "zorvik/library/coverage/file_output.hpp"

#include <cerrno>
#include <streambuf>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zorvik::coverage
{
namespace
{
// Writes until every byte is out, retrying after EINTR. A write of zero bytes sets errno to EIO,
// so false always comes with a reason.
bool write_all(int _fd, std::string_view _text)
{
    while(!_text.empty())
    {
        auto _n = ::write(_fd, _text.data(), _text.size());
        if(_n < 0 && errno == EINTR) continue;
        if(_n == 0) errno = EIO;
        if(_n <= 0) return false;
        _text.remove_prefix(static_cast<size_t>(_n));
    }
    return true;
}

// Buffered output to a file descriptor that remembers the first write error. Each block written
// is handed to the disk at once, so the flush at the end has little left to wait for.
class file_output : public std::streambuf
{
public:
    explicit file_output(int _fd)
    : m_fd{ _fd }
    {
        setp(m_block.data(), m_block.data() + m_block.size());
    }

    int error() const { return m_error; }

protected:
    int_type overflow(int_type _c) override
    {
        if(!drain()) return traits_type::eof();
        if(!traits_type::eq_int_type(_c, traits_type::eof()))
        {
            *pptr() = traits_type::to_char_type(_c);
            pbump(1);
        }
        return traits_type::not_eof(_c);
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr size_t block_size = 1 << 20;

    bool drain()
    {
        if(m_error != 0) return false;
        auto _pending = std::string_view{ pbase(), static_cast<size_t>(pptr() - pbase()) };
        // The offset is read before writing, so the sync hint covers exactly these bytes. When
        // lseek fails, the hint is skipped but the write still counts.
        auto _offset  = ::lseek(m_fd, 0, SEEK_CUR);
        if(!write_all(m_fd, _pending))
        {
            m_error = errno;
            return false;
        }
        if(_offset >= 0)
            ::sync_file_range(m_fd, _offset, static_cast<off64_t>(_pending.size()),
                              SYNC_FILE_RANGE_WRITE);
        setp(m_block.data(), m_block.data() + m_block.size());
        return true;
    }

    int               m_fd    = -1;
    int               m_error = 0;
    std::vector<char> m_block = std::vector<char>(block_size);
};
}  // namespace

bool write_and_flush(int _fd, const std::function<void(std::ostream&)>& _fill)
{
    file_output  _out{ _fd };
    std::ostream _os{ &_out };
    _fill(_os);
    if(!_os.flush())
    {
        // A failed flush with no recorded error still reports a reason, EIO.
        errno = _out.error() != 0 ? _out.error() : EIO;
        return false;
    }
    return ::fsync(_fd) == 0;
}
}  // namespace zorvik::coverage
