"""The command line the benchmark home makers share: FIXTURE_HOME DST_HOME [--sessions N]."""
import argparse, json, os


def read(doc, argv=None):
    """The parsed arguments, both homes as absolute paths, and the home the fixture was written
    in (its MANIFEST.json's origin_home), whose path the fixture's texts hold."""
    ap = argparse.ArgumentParser(description=doc.split('\n\n')[0])
    ap.add_argument('fixture_home')
    ap.add_argument('dst_home')
    ap.add_argument('--sessions', type=int, default=5000)
    a = ap.parse_args(argv)
    src = os.path.abspath(a.fixture_home)
    dst = os.path.abspath(a.dst_home)
    with open(os.path.join(os.path.dirname(src), 'MANIFEST.json'), encoding='utf-8') as f:
        origin = json.load(f)['origin_home']
    return a, src, dst, origin
