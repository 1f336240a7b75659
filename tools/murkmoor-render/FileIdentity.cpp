/*
 * Works out which file a path leads to and compares two such results, by resolved path first and
 * then by device and inode.
 */
#include "FileIdentity.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace murkmoor::render
{
    FileIdentity identify (const juce::File& file)
    {
        FileIdentity identity;
        // Only the folder is resolved, so an output that does not exist yet still gets a
        // comparable path. If the folder is missing too, its path is used as spelled.
        const auto folder = file.getParentDirectory().getFullPathName().toStdString();
        char real[PATH_MAX];
        identity.path = (::realpath (folder.c_str(), real) != nullptr ? std::string (real) : folder) + "/"
            + file.getFileName().toStdString();

        struct stat info
        {
        };
        // stat follows symbolic links, so a link gets the inode of its target.
        if (::stat (file.getFullPathName().toRawUTF8(), &info) == 0)
        {
            identity.exists = true;
            identity.device = info.st_dev;
            identity.inode = info.st_ino;
        }
        return identity;
    }

    bool sameFile (const FileIdentity& a, const FileIdentity& b)
    {
        // Device and inode stay 0 for a missing file, so without the exists tests two missing
        // files would look the same.
        return a.path == b.path || (a.exists && b.exists && a.device == b.device && a.inode == b.inode);
    }
}
