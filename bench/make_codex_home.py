#!/usr/bin/env python3
"""Make a large codex home for the import benchmark from the real one in the fixtures.

    python3 make_codex_home.py FIXTURE_HOME DST_HOME [--sessions N]

FIXTURE_HOME is the fixture's home folder (the one that holds .codex); DST_HOME is made anew (a
folder there is replaced). DST_HOME/.codex gets N sessions: the fixture's rollout files and their
state_5.sqlite rows, replicated batch after batch with fresh thread ids (a sub-agent's parent is
the copy of its parent in the same batch), the fixture's home path rewritten to DST_HOME, and the
rollouts spread over day folders as codex files them. The state database keeps codex's own schema
and is written as codex writes it: a transaction at a time, checkpointed by SQLite's default rule,
and left with its last writes in the write-ahead log. Python 3 standard library only.
"""
import os, shutil, sqlite3, sys, tempfile, uuid

import fixture_args


def main(argv=None):
    a, src, dst, origin = fixture_args.read(__doc__, argv)
    codex_src = os.path.join(src, '.codex')

    # The fixture's state, read from a copy: opening it in place would fold its log.
    scratch = tempfile.mkdtemp()
    for name in ('state_5.sqlite', 'state_5.sqlite-wal'):
        shutil.copyfile(os.path.join(codex_src, name), os.path.join(scratch, name))
    con = sqlite3.connect(os.path.join(scratch, 'state_5.sqlite'))
    columns = [r[1] for r in con.execute('PRAGMA table_info(threads)')]
    rows = [dict(zip(columns, r)) for r in con.execute('SELECT * FROM threads ORDER BY created_at_ms')]
    edges = con.execute('SELECT parent_thread_id, child_thread_id, status FROM thread_spawn_edges').fetchall()
    con.close()
    shutil.rmtree(scratch)
    rollouts = {}
    for row in rows:
        rel = os.path.relpath(row['rollout_path'], os.path.join(origin, '.codex'))
        with open(os.path.join(codex_src, rel), 'rb') as f:
            rollouts[row['id']] = f.read()

    if os.path.lexists(dst):
        shutil.rmtree(dst)
    codex = os.path.join(dst, '.codex')
    os.makedirs(os.path.join(codex, 'sessions'))
    shutil.copyfile(os.path.join(codex_src, 'config.toml'), os.path.join(codex, 'config.toml'))
    for name in ('state_5.sqlite', 'state_5.sqlite-wal'):
        shutil.copyfile(os.path.join(codex_src, name), os.path.join(codex, name))
    for w in ('notes', 'notes/2026/drafts', 'code/alpha/src/util', 'code/outer/vendor/inner/lib',
              'Projets/été 2026'):
        os.makedirs(os.path.join(dst, w), exist_ok=True)
    for w in ('code/alpha', 'code/outer', 'code/outer/vendor/inner'):
        os.makedirs(os.path.join(dst, w, '.git'), exist_ok=True)

    db = sqlite3.connect(os.path.join(codex, 'state_5.sqlite'), isolation_level=None)
    db.execute('DELETE FROM thread_spawn_edges')
    db.execute('DELETE FROM threads')
    insert = 'INSERT INTO threads (%s) VALUES (%s)' % (', '.join('"%s"' % c for c in columns),
                                                       ', '.join('?' for _ in columns))
    made = 0
    batch = 0
    while made < a.sessions:
        fresh = {row['id']: str(uuid.uuid4()) for row in rows}

        def rewrite(text):
            text = text.replace(origin, dst)
            for old, new in fresh.items():
                text = text.replace(old, new)
            return text

        day = os.path.join(codex, 'sessions', '2026', '%02d' % (batch // 28 % 12 + 1),
                           '%02d' % (batch % 28 + 1))
        os.makedirs(day, exist_ok=True)
        db.execute('BEGIN IMMEDIATE')
        for row in rows:
            if made == a.sessions:
                break
            new_id = fresh[row['id']]
            path = os.path.join(day, 'rollout-2026-12-12T07-51-51-%s.jsonl' % new_id)
            with open(path, 'wb') as f:
                f.write(rewrite(rollouts[row['id']].decode('utf-8')).encode('utf-8'))
            values = {c: (rewrite(v) if isinstance(v, str) else v) for c, v in row.items()}
            values['rollout_path'] = path
            db.execute(insert, [values[c] for c in columns])
            made += 1
        for parent, child, status in edges:
            db.execute('INSERT INTO thread_spawn_edges (parent_thread_id, child_thread_id, status)'
                       ' VALUES (?, ?, ?)', (fresh[parent], fresh[child], status))
        db.execute('COMMIT')
        batch += 1
    print('%s: %d sessions in %d batches' % (codex, made, batch))
    sys.stdout.flush()
    # Left unclosed, as codex leaves it: a clean close would fold the log into the main file.
    os._exit(0)


if __name__ == '__main__':
    main()
