// A new file that takes an old one's place carries the old one's extended attributes, access
// lists included.
#pragma once

namespace zorvik::coverage
{
// Gives the file `_to` exactly the extended attributes of the file `_from`, removing those it got
// on its own (a folder's default access list); false when any cannot be read, set or removed.
bool copy_extended_attributes(int _from, int _to);
}  // namespace zorvik::coverage
