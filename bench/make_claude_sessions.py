#!/usr/bin/env python3
"""Add claude sessions to a benchmark home, made from the real claude home in the fixtures.

    python3 make_claude_sessions.py FIXTURE_HOME DST_HOME [--sessions N]

FIXTURE_HOME is the fixture's home folder (the one that holds .claude); DST_HOME is the benchmark
home (make_codex_home.py makes it; its ".claude" is replaced). DST_HOME/.claude gets N session
files: the fixture's sessions replicated batch after batch with fresh session ids and message ids
(a sub-agent's transcript goes with its session and does not count as one), the fixture's home path
rewritten to DST_HOME in the texts and in claude's form of it in the project folder names, with the
fixture's modification times. Python 3 standard library only.
"""
import os, shutil, uuid

import fixture_args


def claude_enc(path):
    # Claude names a project folder after its path, each character but A-Z, a-z and 0-9 made "-"
    # (one per UTF-16 code unit).
    return ''.join(c if (c.isascii() and c.isalnum()) else ('--' if ord(c) > 0xFFFF else '-')
                   for c in path)


def main(argv=None):
    a, src, dst, origin = fixture_args.read(__doc__, argv)
    projects_src = os.path.join(src, '.claude', 'projects')

    # Each session file with the files that belong to it (its sub-agents' folder).
    sessions = []
    for project in sorted(os.listdir(projects_src)):
        folder = os.path.join(projects_src, project)
        for name in sorted(os.listdir(folder)):
            if not name.endswith('.jsonl'):
                continue
            sid = name[:-len('.jsonl')]
            files = []
            for root, _, names in os.walk(folder):
                for n in sorted(names):
                    p = os.path.join(root, n)
                    rel = os.path.relpath(p, folder)
                    if rel == name or rel.startswith(sid + os.sep):
                        with open(p, 'rb') as fh:
                            files.append((rel, fh.read().decode('utf-8'), os.stat(p).st_mtime_ns))
            sessions.append((project, sid, files))

    claude = os.path.join(dst, '.claude')
    if os.path.lexists(claude):
        shutil.rmtree(claude)
    os.makedirs(os.path.join(claude, 'projects'))
    shutil.copyfile(os.path.join(src, '.claude', 'settings.json'),
                    os.path.join(claude, 'settings.json'))
    made = 0
    batch = 0
    total = 0
    while made < a.sessions:
        for project, sid, files in sessions:
            if made == a.sessions:
                break
            new_sid = str(uuid.uuid4())
            # Message ids are unique per batch too, as they are per request.
            msg = 'msg_b%05d' % batch

            def rewrite(text):
                return (text.replace(origin, dst).replace(sid, new_sid).replace('msg_fx', msg))

            folder = os.path.join(claude, 'projects',
                                  project.replace(claude_enc(origin), claude_enc(dst)))
            for rel, text, mtime in files:
                path = os.path.join(folder, rel.replace(sid, new_sid))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                data = rewrite(text).encode('utf-8')
                with open(path, 'wb') as fh:
                    fh.write(data)
                os.utime(path, ns=(mtime, mtime))
                total += len(data)
            made += 1
        batch += 1
    print('%s: %d sessions in %d batches, %.0f MB' % (claude, made, batch, total / 1e6))


if __name__ == '__main__':
    main()
