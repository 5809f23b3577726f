-- The permission catalogue, the system roles with their grants, and the modules.

INSERT INTO core.permissions (scope, key, name, "group") VALUES
    ('platform', 'platform.businesses.manage', 'Manage businesses',              'platform'),
    ('platform', 'platform.users.manage',      'Manage platform users',          'platform'),
    ('platform', 'platform.audit.view',        'View platform audit log',        'platform'),
    ('platform', 'platform.health.view',       'View system health',             'platform'),
    ('org',      'org.dashboard.view',         'View dashboard',                 'dashboard'),
    ('org',      'org.sales.create',           'Register sales',                 'sales'),
    ('org',      'org.sales.view',             'View sales',                     'sales'),
    ('org',      'org.sales.void',             'Void sales',                     'sales'),
    ('org',      'org.sales.discount',         'Apply discounts',                'sales'),
    ('org',      'org.cash.manage',            'Open and close the cash drawer', 'sales'),
    ('org',      'org.products.view',          'View products',                  'catalog'),
    ('org',      'org.products.manage',        'Create and edit products',       'catalog'),
    ('org',      'org.products.cost.view',     'See product cost and margin',    'catalog'),
    ('org',      'org.categories.manage',      'Manage categories',              'catalog'),
    ('org',      'org.inventory.view',         'View inventory',                 'inventory'),
    ('org',      'org.inventory.manage',       'Stock in, out and adjustments',  'inventory'),
    ('org',      'org.inventory.count',        'Run inventory counts',           'inventory'),
    ('org',      'org.customers.view',         'View customers',                 'customers'),
    ('org',      'org.customers.manage',       'Create and edit customers',      'customers'),
    ('org',      'org.reports.view',           'View reports',                   'reports'),
    ('org',      'org.reports.profit',         'View profit reports',            'reports'),
    ('org',      'org.users.manage',           'Manage users and roles',         'settings'),
    ('org',      'org.settings.manage',        'Manage business settings',       'settings'),
    ('org',      'org.fiscal.manage',          'Manage NCF sequences',           'settings'),
    ('org',      'org.stores.manage',          'Manage stores',                  'settings'),
    ('org',      'org.api.manage',             'Manage API tokens',              'settings'),
    ('org',      'org.audit.view',             'View activity log',              'settings');

-- System roles belong to no business and are shared by all of them.
INSERT INTO core.roles (scope, organization_id, key, name, description, is_system) VALUES
    ('platform', NULL, 'super_admin', 'Super Admin',    'Full control of the SaaS platform',           true),
    ('platform', NULL, 'support',     'Support',        'Read-only platform support access',           true),
    ('org',      NULL, 'owner',       'Store Owner',    'Full control of the business',                true),
    ('org',      NULL, 'manager',     'Manager',        'Day-to-day operation, reports and inventory', true),
    ('org',      NULL, 'cashier',     'Cashier',        'Register sales and look up products',         true),
    ('org',      NULL, 'inventory',   'Inventory User', 'Stock control and counts',                    true);

INSERT INTO core.role_permissions (role_id, permission_id)
SELECT r.id, p.id
  FROM core.roles r JOIN core.permissions p ON p.scope = 'platform'
 WHERE r.key = 'super_admin' AND r.scope = 'platform' AND r.organization_id IS NULL;

INSERT INTO core.role_permissions (role_id, permission_id)
SELECT r.id, p.id
  FROM core.roles r
  JOIN core.permissions p ON p.key IN ('platform.businesses.manage', 'platform.audit.view', 'platform.health.view')
 WHERE r.key = 'support' AND r.scope = 'platform' AND r.organization_id IS NULL;

INSERT INTO core.role_permissions (role_id, permission_id)
SELECT r.id, p.id
  FROM core.roles r JOIN core.permissions p ON p.scope = 'org'
 WHERE r.key = 'owner' AND r.scope = 'org' AND r.organization_id IS NULL;

INSERT INTO core.role_permissions (role_id, permission_id)
SELECT r.id, p.id
  FROM core.roles r
  JOIN core.permissions p ON p.key IN (
        'org.dashboard.view', 'org.sales.create', 'org.sales.view', 'org.sales.void',
        'org.sales.discount', 'org.cash.manage', 'org.products.view', 'org.products.manage',
        'org.products.cost.view', 'org.categories.manage', 'org.inventory.view',
        'org.inventory.manage', 'org.inventory.count', 'org.customers.view',
        'org.customers.manage', 'org.reports.view', 'org.reports.profit', 'org.audit.view')
 WHERE r.key = 'manager' AND r.scope = 'org' AND r.organization_id IS NULL;

INSERT INTO core.role_permissions (role_id, permission_id)
SELECT r.id, p.id
  FROM core.roles r
  JOIN core.permissions p ON p.key IN (
        'org.dashboard.view', 'org.sales.create', 'org.sales.view', 'org.cash.manage',
        'org.products.view', 'org.customers.view', 'org.customers.manage')
 WHERE r.key = 'cashier' AND r.scope = 'org' AND r.organization_id IS NULL;

INSERT INTO core.role_permissions (role_id, permission_id)
SELECT r.id, p.id
  FROM core.roles r
  JOIN core.permissions p ON p.key IN (
        'org.dashboard.view', 'org.products.view', 'org.products.manage', 'org.categories.manage',
        'org.inventory.view', 'org.inventory.manage', 'org.inventory.count', 'org.reports.view')
 WHERE r.key = 'inventory' AND r.scope = 'org' AND r.organization_id IS NULL;

INSERT INTO core.modules (key, name, description, is_core, sort) VALUES
    ('sales',       'Sales',       'Quick sale, receipts and invoices',       true,  10),
    ('inventory',   'Inventory',   'Stock control, movements and counts',     false, 20),
    ('customers',   'Customers',   'Customer directory and purchase history', false, 30),
    ('reports',     'Reports',     'Sales, inventory and profit reporting',   false, 40),
    ('fiscal',      'DGII Fiscal', 'NCF sequences and tax reports (606/607)', false, 50),
    ('multi_store', 'Multi-store', 'More than one store or warehouse',        false, 60),
    ('api',         'REST API',    'API tokens and integrations',             false, 70);
