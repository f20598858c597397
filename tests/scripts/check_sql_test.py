#!/usr/bin/env python3
"""The SQL placement check on small source trees: one file each."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-sql"

# (case, file under src/, its text, the faults expected on stderr)
CASES = [
    ("statement in its owner", "registers/store.cpp",
     'auto sql = "SELECT id FROM contractors WHERE nip = ?";', []),
    ("statement outside its owner", "commands/products.cpp",
     'auto sql = "SELECT id FROM contractors WHERE nip = ?";',
     ["src/commands/products.cpp:1: table 'contractors' belongs to src/registers/store*"]),
    ("joined literals report their first line", "cli/send.cpp",
     'int x;\nauto sql = "UPDATE invoices "\n    "SET ksef_status = ? WHERE id = ?";',
     ["src/cli/send.cpp:2: table 'invoices' belongs to src/invoices/store*"]),
    ("fragment naming a table", "ksef/send.cpp",
     'auto where = " FROM ksef_pending_sends p JOIN contractors c ON c.id = p.id";',
     ["src/ksef/send.cpp:1: table 'ksef_pending_sends' belongs to src/ksef/store* or src/ksef/sync/store*"]),
    ("a read joined across owners stands with one of them", "companies/store.cpp",
     'auto sql = "SELECT c.id, (SELECT COUNT(*) FROM invoices i WHERE i.company_id = c.id) FROM company_config c";',
     []),
    ("a write stands with the written table's owner", "registers/store.cpp",
     'auto sql = "UPDATE invoices SET contractor_name = (SELECT name FROM contractors WHERE id = ?)";',
     ["src/registers/store.cpp:1: table 'invoices' belongs to src/invoices/store*"]),
    ("raw literal", "mail/smtp.cpp",
     'auto sql = R"sql(\nINSERT INTO smtp_config (host) VALUES (?)\n)sql";',
     ["src/mail/smtp.cpp:1: table 'smtp_config' belongs to src/mail/store*"]),
    ("unknown table, even in src/db", "db/migration_list.cpp",
     'auto sql = "CREATE TABLE IF NOT EXISTS mystery (id INTEGER)";',
     ["src/db/migration_list.cpp:1: table 'mystery' has no owner"]),
    ("src/db holds any statement", "db/archive.cpp",
     'auto sql = "DELETE FROM invoices; DELETE FROM contractors";', []),
    ("a CTE is no table", "recurring/store.cpp",
     'auto sql = "WITH due AS (SELECT id FROM recurring_invoices) SELECT id FROM due";', []),
    ("transaction control outside src/db", "payment_adjustments.cpp",
     'auto sql = "SAVEPOINT payment_adjustments";',
     ["src/payment_adjustments.cpp:1: transaction control and PRAGMA belong to src/db/"]),
    ("prose and log texts", "commands/ksef.cpp",
     'auto a = "Select the invoices to send from the list";\n'
     'auto b = "KSeF token save: UPDATE matched 0 rows (company_id={})";\n'
     'auto c = "Contractor matched by NIP but UPDATE affected 0 rows; falling through to INSERT";\n'
     'auto f = "PRAGMA shrink_memory: {}";\n'
     '// SELECT id FROM contractors\n'
     'auto e = "SELECT value FROM json_each(?)";\n'
     "char q = '\"'; auto d = \"Update an existing contractor.\";", []),
]


class CheckSqlTest(unittest.TestCase):
    def test_cases(self):
        for case, relative, text, expected in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                file = pathlib.Path(root, "src", relative)
                file.parent.mkdir(parents=True)
                file.write_text(text + "\n", encoding="utf-8")
                run = subprocess.run([sys.executable, str(SCRIPT), str(pathlib.Path(root, "src"))],
                                     capture_output=True, text=True)
                faults = [line for line in run.stderr.splitlines() if not line.startswith("check-sql:")]
                self.assertEqual(faults, expected)
                self.assertEqual(run.returncode, 1 if expected else 0)

    def test_remaining_list(self):
        # Two statements on contractors stand outside their owner.
        text = ('auto a = "SELECT id FROM contractors";\n'
                'auto b = "DELETE FROM contractors WHERE id = ?";\n')
        cases = [
            ("the list holds both", "src/commands/x.cpp contractors 2\n", []),
            ("a statement beyond the list", "src/commands/x.cpp contractors 1\n",
             ["src/commands/x.cpp:1: table 'contractors' belongs to src/registers/store*",
              "src/commands/x.cpp:2: table 'contractors' belongs to src/registers/store*"]),
            ("a count higher than the tree's", "# moved one\nsrc/commands/x.cpp contractors 3\n",
             ["check-sql.remaining: src/commands/x.cpp contractors 3: the tree has 2; lower the count"]),
            ("an entry for a file that is clean", "src/commands/x.cpp contractors 2\nsrc/cli/y.cpp products 1\n",
             ["check-sql.remaining: src/cli/y.cpp products 1: the tree has 0; lower the count"]),
        ]
        for case, listed, expected in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                file = pathlib.Path(root, "src", "commands", "x.cpp")
                file.parent.mkdir(parents=True)
                file.write_text(text, encoding="utf-8")
                remaining = pathlib.Path(root, "remaining")
                remaining.write_text(listed, encoding="utf-8")
                run = subprocess.run([sys.executable, str(SCRIPT), str(pathlib.Path(root, "src")), str(remaining)],
                                     capture_output=True, text=True)
                faults = [line for line in run.stderr.splitlines() if not line.startswith("check-sql:")]
                self.assertEqual(faults, expected)
                self.assertEqual(run.returncode, 1 if expected else 0)


if __name__ == "__main__":
    unittest.main()
