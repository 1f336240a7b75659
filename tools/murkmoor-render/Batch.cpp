/*
 * Renders many files by running this same tool once per input and gathering what each run prints.
 * renderBatch first refuses colliding outputs, then keeps up to a set number of children going in
 * one poll loop, with no threads of its own. Each Child carries three pipes, for stdout, stderr
 * and progress reports; when all three have closed, the child is reaped and its text printed in
 * one piece. An interrupt stops new starts and is passed on to the running children, which are
 * still waited for before the batch ends with a Failure.
 */
#include "Batch.h"

#include "FileIdentity.h"
#include "Render.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace murkmoor::render
{
    namespace
    {
        constexpr int reportFd = 3; // the child's progress reports, beside stdout and stderr
        // Shortest time between two redraws of the progress line; the poll loop comes round more
        // often than that.
        constexpr double redrawSeconds = 0.2;

        double now() { return juce::Time::getMillisecondCounterHiRes() * 0.001; }

        juce::String shown (const juce::File& file, const juce::File& workingFolder)
        {
            return file.isAChildOf (workingFolder) ? file.getRelativePathFrom (workingFolder) : file.getFullPathName();
        }

        // The options every file of the batch renders with, spelled so that
        // each child reads back exactly the values this process parsed.
        juce::StringArray sharedArguments (const Options& options, const BatchSettings& settings)
        {
            juce::StringArray arguments;
            // A knob left unset is not passed on, so the child can tell "not given" from a given
            // value.
            for (size_t k = 0; k < knobs.size(); ++k)
                if (options.knobPercent[k])
                    arguments.addArray ({ "--" + juce::String (knobs[k].option), exactText (*options.knobPercent[k]) });
            arguments.addArray ({ "--bpm", exactText (options.bpm), "--block", juce::String (options.blockSize) });
            if (options.floatOutput)
                arguments.add ("--float");
            if (options.monoOutput)
                arguments.add ("--mono");
            // Full paths are passed, so the child's reading of them does not depend on a working
            // folder.
            if (options.automation != juce::File())
                arguments.addArray ({ "--automate", options.automation.getFullPathName() });
            if (options.plot != juce::File())
                arguments.addArray ({ "--plot", options.plot.getFullPathName() });
            // Outputs were checked here already; derived names are the tool's own to replace.
            arguments.addArray ({ "--format", murkmoor::host::formatOption (options.format), "--plugin",
                                  settings.bundle.getFullPathName(), "--quiet", "--force", "--progress-fd",
                                  juce::String (reportFd) });
            return arguments;
        }

        struct Child
        {
            // Position in options.inputs, which is also the position of its output in the outputs
            // list.
            int index = 0;
            pid_t pid = -1;
            int fds[3] { -1, -1, -1 }; // stdout, stderr, progress
            std::string text[3];
            double fraction = 0.0;

            // A child counts as open until all of its pipes have reached their end, so no output
            // is lost when it is reaped.
            bool open() const { return fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0; }
        };

        void closeFd (int& fd)
        {
            if (fd >= 0)
                ::close (fd);
            // Marking the descriptor as closed makes a second call harmless and takes it out of
            // the poll set and out of open().
            fd = -1;
        }

        // Starts the tool on one file, its output and messages into pipes.
        Child spawn (const juce::File& program, const juce::StringArray& arguments, int index)
        {
            Child child;
            child.index = index;
            int pipes[3][2];
            // Close-on-exec keeps one child from inheriting the pipes of another. A write end held
            // by a sibling would hold back the end of file that marks a child as done. The copies
            // made by dup2 below do not carry the flag, so the child keeps just those.
            for (auto& p : pipes)
                if (::pipe2 (p, O_CLOEXEC) != 0)
                    throw Failure { juce::String ("cannot start a render: ") + juce::String (std::strerror (errno)), runtimeFailure };

            std::vector<std::string> strings { program.getFullPathName().toStdString() };
            for (const auto& a : arguments)
                strings.push_back (a.toStdString());
            std::vector<char*> argv;
            // Pointers are taken only once the vector of strings is complete, since growing it
            // could move the strings and leave the pointers dangling.
            for (auto& s : strings)
                argv.push_back (s.data());
            // The argument list has to end with a null pointer, as for any exec call.
            argv.push_back (nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, pipes[0][1], STDOUT_FILENO);
            posix_spawn_file_actions_adddup2 (&actions, pipes[1][1], STDERR_FILENO);
            posix_spawn_file_actions_adddup2 (&actions, pipes[2][1], reportFd);
            // The error comes back as the return value, not in errno, so the message below is
            // built from this number.
            const int error = posix_spawn (&child.pid, strings[0].c_str(), &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy (&actions);

            // The parent gives up its write ends whether or not the start worked; while it held
            // one, read would never report the end of the file.
            for (int i = 0; i < 3; ++i)
            {
                ::close (pipes[i][1]);
                child.fds[i] = pipes[i][0];
            }
            if (error != 0)
            {
                // No child exists to report on, so the read ends are closed before the throw.
                for (auto& fd : child.fds)
                    closeFd (fd);
                throw Failure { juce::String ("cannot start a render: ") + juce::String (std::strerror (error)), runtimeFailure };
            }
            return child;
        }

        // The latest complete "DONE TOTAL" line a child reported.
        double latestFraction (const std::string& reports, double previous)
        {
            // Text after the last newline may be half a report, so it is left for a later read.
            // With "10 40\n20 40\n30" the last newline is at 11 and the one before it at 5, so "20
            // 40" is parsed and gives 0.5.
            const auto lineEnd = reports.rfind ('\n');
            if (lineEnd == std::string::npos)
                return previous;
            // A newline at position 0 has nothing before it; lineEnd - 1 would wrap round to npos
            // and search the whole text.
            const auto previousEnd = lineEnd == 0 ? std::string::npos : reports.rfind ('\n', lineEnd - 1);
            const auto lineStart = previousEnd == std::string::npos ? 0 : previousEnd + 1;

            long long done = 0, total = 0;
            if (std::sscanf (reports.c_str() + lineStart, "%lld %lld", &done, &total) == 2 && total > 0)
                return juce::jlimit (0.0, 1.0, (double) done / (double) total);
            // A line that does not parse, or has a total of zero, leaves the bar where it was.
            return previous;
        }

        juce::String clockText (double seconds)
        {
            // Rounds to whole seconds first, so 125.4 becomes 125 and prints as 2:05.
            const int total = juce::roundToInt (seconds);
            return juce::String (total / 60) + ":" + juce::String (total % 60).paddedLeft ('0', 2);
        }

        // One line for the whole batch on a terminal: files done, time left.
        class BatchProgress
        {
        public:
            // With stderr sent to a file or pipe nothing is drawn, so logs stay free of control
            // codes.
            BatchProgress (bool wanted, int files) : enabled (wanted && isatty (STDERR_FILENO) != 0), numFiles (files) {}

            void draw (int finished, const std::vector<Child>& running)
            {
                const double time = now();
                if (! enabled || time - lastDraw < redrawSeconds)
                    return;
                lastDraw = time;

                // Running files count by their fraction: 2 finished and two children at 0.25 make
                // 2.5. Of 10 files that is a quarter, or 8 of the 32 bar cells.
                double done = finished;
                for (const auto& child : running)
                    done += child.fraction;
                const double elapsed = time - started;
                const double fraction = done / numFiles;
                constexpr int barWidth = 32;
                const int filled = (int) (fraction * barWidth);

                // The carriage return goes back to the start of the line and the escape code at
                // the end wipes what a longer earlier line left behind. The time left assumes a
                // steady pace: 2.5 of 10 files in 30 s leaves 30 * 7.5 / 2.5 = 90 s, shown as
                // 1:30. It is left out in the first second and while nothing is done, which also
                // avoids dividing by zero.
                std::fprintf (stderr, "\r[%s%s] %d of %d files done, %d rendering%s\033[K",
                              juce::String::repeatedString ("#", filled).toRawUTF8(),
                              juce::String::repeatedString (".", barWidth - filled).toRawUTF8(), finished, numFiles,
                              (int) running.size(),
                              done > 0.0 && elapsed > 1.0 ? (", " + clockText (elapsed * (numFiles - done) / done) + " left").toRawUTF8() : "");
                std::fflush (stderr);
                drawn = true;
            }

            void clear()
            {
                if (! drawn)
                    return;
                std::fprintf (stderr, "\r\033[K");
                std::fflush (stderr);
                drawn = false;
                // Resetting the time lets the next draw put the line back at once instead of
                // waiting out the redraw interval.
                lastDraw = 0.0;
            }

        private:
            bool enabled, drawn = false;
            int numFiles;
            double started = now(), lastDraw = 0.0;
        };
        // Refuses, all reasons at once, a batch that would write one output
        // twice or over an input, or replace a named --plot FILE unasked.
        void checkBatchOutputs (const Options& options, const std::vector<juce::File>& outputs, const juce::File& workingFolder)
        {
            const auto& inputs = options.inputs;
            const int numFiles = inputs.size();
            // Identities are looked up once for each file, as the loops below compare every output
            // with every input.
            std::vector<FileIdentity> inputIds, outputIds;
            for (int i = 0; i < numFiles; ++i)
            {
                inputIds.push_back (identify (inputs[i]));
                outputIds.push_back (identify (outputs[(size_t) i]));
            }

            juce::StringArray problems, reported;
            // Maps an output path to the inputs that would be written there; more than one input
            // means a collision.
            std::map<std::string, juce::StringArray> claims;
            for (int i = 0; i < numFiles; ++i)
            {
                claims[outputIds[(size_t) i].path].add (shown (inputs[i], workingFolder));
                // The whole list is searched, not just the output's own input, because the output
                // of one file may be another file's source.
                for (int j = 0; j < numFiles; ++j)
                    if (sameFile (outputIds[(size_t) i], inputIds[(size_t) j]))
                        problems.add (shown (outputs[(size_t) i], workingFolder) + " would overwrite the input "
                                      + shown (inputs[j], workingFolder));
            }
            for (int i = 0; i < numFiles; ++i)
            {
                const auto& names = claims[outputIds[(size_t) i].path];
                // Every member of a colliding group comes past here, but the message is wanted
                // once, so the group's first input serves as its mark.
                if (names.size() < 2 || reported.contains (names[0]))
                    continue;
                reported.add (names[0]);
                // The last name is split off to read naturally: three inputs become "a, b and c
                // would all write ...".
                auto listed = names;
                const auto last = listed[listed.size() - 1];
                listed.remove (listed.size() - 1);
                problems.add (listed.joinIntoString (", ") + " and " + last + " would " + (names.size() == 2 ? "both" : "all")
                              + " write " + shown (outputs[(size_t) i], workingFolder) + " (render them into different folders)");
            }

            if (options.plot != juce::File())
            {
                const auto plotId = identify (options.plot);
                for (int j = 0; j < numFiles; ++j)
                {
                    if (sameFile (plotId, inputIds[(size_t) j]))
                        problems.add ("--plot " + shown (options.plot, workingFolder) + " would overwrite the input " + shown (inputs[j], workingFolder));
                    else if (sameFile (plotId, outputIds[(size_t) j]))
                        problems.add ("--plot " + shown (options.plot, workingFolder) + " would overwrite the output of " + shown (inputs[j], workingFolder));
                }
                // An existing plot file matters only when nothing collides; --force can allow
                // replacing it but does not lift the collisions above.
                if (problems.isEmpty() && options.plot.exists() && ! options.force)
                    throw Failure { shown (options.plot, workingFolder) + " already exists; add --force to replace it", usageFailure };
            }

            if (! problems.isEmpty())
                throw Failure { problems.joinIntoString ("; ") + "; nothing rendered", usageFailure };
        }
    }

    juce::File batchOutputFor (const juce::File& input, const juce::File& outputFolder)
    {
        // The input's folder and extension are dropped, so a/x.wav and b/x.aiff both map to
        // x-murkmoor.wav; checkBatchOutputs catches such pairs.
        return outputFolder.getChildFile (input.getFileNameWithoutExtension() + "-murkmoor.wav");
    }

    // Needs at least one input, since the job count is limited to the range from 1 to the number
    // of files.
    int renderBatch (const Options& options, const juce::File& workingFolder, const BatchSettings& settings)
    {
        const auto& inputs = options.inputs;
        const int numFiles = inputs.size();
        const auto& folder = options.outputFolder;

        if (folder.existsAsFile())
            throw Failure { shown (folder, workingFolder) + " is a file; -o needs a folder to render into", usageFailure };

        // Every collision is reported before anything renders.
        std::vector<juce::File> outputs;
        // outputs[i] belongs to inputs[i]; the checks and the child arguments depend on this
        // shared order.
        for (const auto& input : inputs)
            outputs.push_back (batchOutputFor (input, folder));
        checkBatchOutputs (options, outputs, workingFolder);

        // The folder is made only after the checks, so a refused batch does not leave an empty one
        // behind.
        if (! folder.isDirectory())
            if (const auto created = folder.createDirectory(); created.failed())
                throw Failure { shown (folder, workingFolder) + ": cannot create the output folder: " + created.getErrorMessage(),
                                runtimeFailure };

        // A job count of 0 or less means one per usable CPU. More jobs than files is cut down: 8
        // jobs for 3 files become 3.
        const int jobs = juce::jlimit (1, numFiles, options.jobs > 0 ? options.jobs : usableCpus());
        const auto shared = sharedArguments (options, settings);

        // Comes before the first child is started; the loop then looks at interruptSignal() once
        // per pass.
        stopOnInterrupt();
        BatchProgress progress (! options.quiet, numFiles);
        std::vector<Child> running;
        juce::StringArray failed;
        int next = 0, finished = 0;
        bool stopping = false;

        // Expects a child whose pipes are all closed. Its output has been drained by then, so it
        // cannot be stuck writing to a full pipe while this waits for it to exit.
        auto finish = [&] (Child& child) {
            int status = 0;
            // A signal arriving during the wait makes waitpid return early with EINTR; giving up
            // there would leave the status unset.
            while (::waitpid (child.pid, &status, 0) < 0 && errno == EINTR) {}
            // A child killed by a signal has no exit code, so it gets 128 plus the signal number,
            // as in a shell, and counts as failed.
            const int code = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);

            // The progress line is wiped before the child's text is printed, or the two would
            // share a line.
            progress.clear();
            std::cout << child.text[0] << std::flush;
            std::cerr << child.text[1] << std::flush;
            if (code != 0)
                failed.add (shown (inputs[child.index], workingFolder));
            // Failed files are counted here too; the number rendered is worked out at the end by
            // taking them off.
            ++finished;
        };

        // After an interrupt no new file starts, but the loop goes on until the children already
        // running have been reaped.
        while (! running.empty() || (next < numFiles && ! stopping))
        {
            while (! stopping && next < numFiles && (int) running.size() < jobs)
            {
                auto arguments = shared;
                // The "--" ends the options, so a file name that starts with a dash is not read as
                // one.
                arguments.addArray ({ "--", inputs[next].getFullPathName(), outputs[(size_t) next].getFullPathName() });
                running.push_back (spawn (settings.program, arguments, next));
                ++next;
            }

            // Rebuilt on each pass because children come and go and pipes close. owners[p] tells
            // which child and which of its pipes polled[p] stands for.
            std::vector<pollfd> polled;
            std::vector<std::pair<size_t, int>> owners;
            for (size_t c = 0; c < running.size(); ++c)
                for (int f = 0; f < 3; ++f)
                    if (running[c].fds[f] >= 0)
                    {
                        polled.push_back ({ running[c].fds[f], POLLIN, 0 });
                        owners.emplace_back (c, f);
                    }

            // The 100 ms limit lets the interrupt check and the progress line run while the
            // children are silent. If poll fails, for instance on a signal, reading is skipped and
            // the loop carries on.
            if (::poll (polled.data(), (nfds_t) polled.size(), 100) > 0)
            {
                for (size_t p = 0; p < polled.size(); ++p)
                {
                    // A hang-up counts as readable: data may still be waiting, and once it is gone
                    // read returns 0.
                    if ((polled[p].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                        continue;
                    auto& child = running[owners[p].first];
                    const int f = owners[p].second;
                    char buffer[4096];
                    // One read per ready pipe cannot block, and it gives the other pipes their
                    // turn; anything beyond 4096 bytes is picked up on the next pass.
                    const auto got = ::read (child.fds[f], buffer, sizeof (buffer));
                    if (got > 0)
                        child.text[f].append (buffer, (size_t) got);
                    else if (got == 0 || errno != EINTR)
                        closeFd (child.fds[f]);
                    if (f == 2)
                    {
                        child.fraction = latestFraction (child.text[2], child.fraction);
                        // Trimming keeps a long render from piling up reports. The cut may fall
                        // inside a line, which does no harm because just the last complete line is
                        // parsed.
                        if (child.text[2].size() > 1024)
                            child.text[2].erase (0, child.text[2].size() - 128); // only the latest report matters
                    }
                }
            }

            // The index moves on only past children that stay; after an erase the next child has
            // slid into the same place. This is done after the read loop, as erasing there would
            // upset the indices in owners.
            for (size_t c = 0; c < running.size();)
            {
                if (running[c].open())
                {
                    ++c;
                    continue;
                }
                finish (running[c]);
                running.erase (running.begin() + (std::ptrdiff_t) c);
            }

            if (const int signalNumber = interruptSignal(); signalNumber != 0 && ! stopping)
            {
                // Set once, so the signal is passed on a single time however many passes the
                // draining takes.
                stopping = true;
                for (const auto& child : running)
                    ::kill (child.pid, signalNumber); // each removes its own unfinished files
            }
            progress.draw (finished, running);
        }
        progress.clear();

        // With 10 finished and 2 failed this gives 8.
        const int rendered = finished - failed.size();
        // The exit code follows the shell's rule for signals: 130 for an interrupt from the
        // keyboard, which is signal 2.
        if (stopping)
            throw Failure { "interrupted; " + juce::String (rendered) + " of " + juce::String (numFiles)
                                + " files rendered, nothing left of the others",
                            128 + interruptSignal() };

        std::cout << rendered << " of " << numFiles << " files rendered into " << shown (folder, workingFolder)
                  << (failed.isEmpty() ? juce::String() : "; failed: " + failed.joinIntoString (", ")) << std::endl;
        return failed.isEmpty() ? 0 : runtimeFailure;
    }
}
