-- A stock test instance opens the test databases to everyone through
-- anonymous entries in mysql.db, not through the PUBLIC role.
DELETE FROM mysql.global_priv WHERE User = 'PUBLIC' AND Host = '';
UPDATE mysql.db SET User = '', Host = '%' WHERE User = 'PUBLIC';
FLUSH PRIVILEGES;
