#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <sys/types.h>

namespace murkmoor::render
{
    // Which file a path names, whatever its spelling: "./a.wav", a symbolic
    // link or a hard link to it all compare equal to "a.wav".
    struct FileIdentity
    {
        std::string path; // the folder's real path and the name
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
    };

    FileIdentity identify (const juce::File& file);

    bool sameFile (const FileIdentity& a, const FileIdentity& b);
}
