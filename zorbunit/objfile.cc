#include "zorbunit/objfile.h"

#include "zorbunit/diagnostics.h"
#include "zorbunit/text.h"

namespace zorbunit {

void openfile(host::ByteFile& file, const std::string& name, int create, const std::string& path) {
    if (path.empty())
        file.assign(cut(name));
    else
        file.assign(cut(name), path);
    if (create == 1 && !path.empty())
        file.create_unnamed();
    else if (create == 1)
        file.create();
    else
        file.open_read();
    checkio(file);
    openfiles(openslot(nullptr)) = &file;
}

void closefile(host::ByteFile& file) {
    file.close();
    checkio(file);
    openfiles(openslot(&file)) = nullptr;
}

void parkfile(host::ByteFile& file) {
    file.park();
    checkio(file);
    openfiles(openslot(&file)) = nullptr;
}

bool fileexists(const std::string& name, const std::string& path) {
    host::ByteFile probe;
    if (path.empty())
        probe.assign(cut(name));
    else
        probe.assign(cut(name), path);
    probe.open_read();
    lasterror = host::take_ioresult();
    if (lasterror != 0) return false;
    // The file is most often opened next: its descriptor waits aside for
    // that open.  Nothing was transferred, so the close has nothing to
    // report.
    probe.park();
    host::take_ioresult();
    return true;
}

}  // namespace zorbunit
