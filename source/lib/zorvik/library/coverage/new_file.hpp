// The new file that takes an old one's place: it gets a name only once its text is complete.
#pragma once

#include "zorvik/library/coverage/open_file.hpp"

#include <memory>
#include <string>

#include <sys/types.h>

namespace zorvik::coverage
{
class new_file
{
public:
    // A file with the permissions `_mode` in the folder `_folder` (a descriptor that must stay
    // open as long as the new file), beside the name `_target` in it, so that the rename stays
    // within one file system; null with the reason in errno when the folder takes no new file.
    // Where the file system offers files without a name, it has none until `replace` links it;
    // elsewhere it is named from the start. Its name, `.NAME.RANDOM.tmp`, is one that no other
    // process is using; other temporaries are never looked for, touched or removed. With
    // `_unnamed_only`, a file system without files that have no name gives null.
    static std::unique_ptr<new_file> create_beside(int _folder, const std::string& _target,
                                                   mode_t _mode, bool _unnamed_only = false);

    // Names a complete file without a name `_target`, which must not exist yet, and closes it;
    // false with the reason in errno when it cannot (a named file included).
    bool create_as(const std::string& _target);

    // Removes the file unless `replace` renamed it.
    ~new_file();
    new_file(const new_file&)            = delete;
    new_file& operator=(const new_file&) = delete;

    int fd() const { return m_file.fd(); }

    // Names the complete file, closes it and renames it over `_target`; false with the reason in
    // errno when any of these fails.
    bool replace(const std::string& _target);

private:
    new_file(int _folder, int _fd, std::string _name, bool _named);

    bool link_as(const std::string& _name);
    bool link_temporary_name(const std::string& _target);

    int         m_folder = -1;
    open_file   m_file;
    std::string m_temporary_name = {};
    bool        m_named          = false;
    bool        m_renamed        = false;
};
}  // namespace zorvik::coverage
