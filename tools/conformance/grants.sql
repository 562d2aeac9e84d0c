-- A stock test instance opens the test databases to everyone through
-- anonymous entries in mysql.db, not through the PUBLIC role.
DELETE FROM mysql.global_priv WHERE User = 'PUBLIC' AND Host = '';
UPDATE mysql.db SET User = '', Host = '%' WHERE User = 'PUBLIC';
FLUSH PRIVILEGES;
-- The database that initialisation files run in is no part of a stock test
-- instance; cases that list databases must not see it. It goes last, once
-- nothing runs in it any more.
DROP DATABASE IF EXISTS tirnavale;
